// Access control: device authentication and the PINs with their retry counters.
#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "Runtime.h"

using namespace softkey;

namespace {

// Handles device authentication and PIN login by comparing what the caller supplies with files
// kept in the store. SKF_DevAuth uses up the random bytes that SKF_GenRandom left on the same
// device object and records success in its authed flag. The PIN entries turn the handle into an
// application, take the store lock and go through checkPinCounted, which keeps the retry counter
// on disk, so the count is shared by handles of one application. The login itself lives in the
// user and admin flags of the application object, which SKF_VerifyPIN sets and
// SKF_ClearSecureState resets.
struct PinFiles {
    std::string pin, max, left;
};

// Any type other than ADMIN_TYPE yields the user's files, so callers must have refused unknown
// types first.
PinFiles pinFiles(const AppObj* a, ULONG type) {
    std::string dir = store().appDir(a->dev, a->app) + "/";
    if (type == ADMIN_TYPE) return {dir + "admin_pin", dir + "admin_tries_max", dir + "admin_tries_left"};
    return {dir + "pin", dir + "tries_max", dir + "tries_left"};
}

// Checks pin against the stored one with the retry counter rules; caller holds the store lock.
ULONG checkPinCounted(const AppObj* a, ULONG type, const char* pin, ULONG* retry, Call& c) {
    if (type != ADMIN_TYPE && type != USER_TYPE) return SAR_USER_TYPE_INVALID;
    PinFiles f = pinFiles(a, type);
    // The limit is read first because it also serves as the second argument when the remaining
    // count is read.
    long max = readNumber(f.max, 10), left = readNumber(f.left, max);
    std::string given = pin ? std::string(pin, strnlen(pin, 256)) : std::string();
    c.add("pinlen", given.size());
    // A locked PIN is refused before the comparison, so even the right PIN does not help once the
    // counter is at 0.
    if (left <= 0) {
        if (retry) *retry = 0;
        return SAR_PIN_LOCKED;
    }
    // An empty or null PIN never reaches checkPin and costs a try like a wrong one.
    if (!given.empty() && checkPin(readText(f.pin), given)) {
        // Success restores the full count, and the file is written only when tries had been lost.
        // With a limit of 10 and 3 left, a right PIN stores 10 again.
        if (left != max) writeFile(f.left, std::to_string(max) + "\n");
        if (retry) *retry = static_cast<ULONG>(max);
        return SAR_OK;
    }
    // The try that brings the count to 0 still answers SAR_PIN_INCORRECT: with 1 left, a wrong PIN
    // stores 0, and the next call gets SAR_PIN_LOCKED.
    --left;
    writeFile(f.left, std::to_string(left) + "\n");
    if (retry) *retry = static_cast<ULONG>(left);
    return SAR_PIN_INCORRECT;
}

}  // namespace

SOFTKEY_UNSUPPORTED(11, SKF_ChangeDevAuthKey, (DEVHANDLE, BYTE*, ULONG))

SK_EXPORT ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return run("SKF_DevAuth", [&](Call& c) -> ULONG {
        c.add("len", ulLen);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        Bytes challenge = std::move(d->random);  // used up either way
        d->random.clear();
        // Cleared before any check, so a failed attempt also withdraws an authentication that
        // succeeded earlier on this handle.
        d->authed = false;
        if (!pbAuthData || ulLen != 16 || challenge.empty()) return SAR_INVALIDPARAMERR;
        // The cipher takes one 16-byte block: 8 random bytes are followed by 8 zero bytes, and of
        // 32 only the first 16 count.
        challenge.resize(16, 0);
        std::string dir = store().devDir(d->dev);
        std::string key = readText(dir + "/devauthkey");
        uint32_t alg = static_cast<uint32_t>(readNumber(dir + "/devauthalg", SGD_SM1_ECB));
        c.add("alg", alg);
        // The characters of the file are used directly as key bytes, so it must hold exactly 16 of
        // them, not 32 hex digits.
        if (key.size() != 16) return SAR_FAIL;
        auto expect = symmCrypt(alg, reinterpret_cast<const uint8_t*>(key.data()), nullptr, true, challenge.data(), 16);
        // The host proves knowledge of the key by sending the encrypted challenge. CRYPTO_memcmp
        // takes the same time wherever the first difference lies.
        if (!expect || expect->size() != 16 || CRYPTO_memcmp(expect->data(), pbAuthData, 16) != 0) return SAR_FAIL;
        d->authed = true;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_ChangePIN(HAPPLICATION hApp, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                              ULONG* pulRetryCount) {
    return run("SKF_ChangePIN", [&](Call& c) -> ULONG {
        c.add("type", ulPINType);
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        // Checked before the old PIN, so a call without a new PIN costs no try.
        if (!szNewPin || !*szNewPin) return SAR_INVALIDPARAMERR;
        StoreLock lock(store().root());
        if (ULONG rv = checkPinCounted(a, ulPINType, szOldPin, pulRetryCount, c)) return rv;
        std::string fresh(szNewPin, strnlen(szNewPin, 256));
        c.add("newlen", fresh.size());
        return writeFile(pinFiles(a, ulPINType).pin, hashPin(fresh) + "\n") ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_GetPINInfo(HAPPLICATION hApp, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                               BOOL* pbDefaultPin) {
    return run("SKF_GetPINInfo", [&](Call& c) -> ULONG {
        c.add("type", ulPINType);
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
        if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
        // The type was checked above, as pinFiles needs. Reading the counters changes nothing and
        // uses up no try.
        PinFiles f = pinFiles(a, ulPINType);
        long max = readNumber(f.max, 10);
        *pulMaxRetryCount = static_cast<ULONG>(max);
        *pulRemainRetryCount = static_cast<ULONG>(std::max(0L, readNumber(f.left, max)));
        *pbDefaultPin = FALSE;
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_VerifyPIN(HAPPLICATION hApp, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount) {
    return run("SKF_VerifyPIN", [&](Call& c) -> ULONG {
        c.add("type", ulPINType);
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        StoreLock lock(store().root());
        ULONG rv = checkPinCounted(a, ulPINType, szPIN, pulRetryCount, c);
        // Only the two known types can get here with SAR_OK, so the choice is complete. A failed
        // check leaves flags from an earlier login as they were.
        if (rv == SAR_OK) (ulPINType == USER_TYPE ? a->user : a->admin) = true;
        return rv;
    });
}

SK_EXPORT ULONG SKF_UnblockPIN(HAPPLICATION hApp, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount) {
    return run("SKF_UnblockPIN", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        if (!szNewUserPIN || !*szNewUserPIN) return SAR_INVALIDPARAMERR;
        StoreLock lock(store().root());
        // The count given back is the administrator's, since that is the PIN being tried; a wrong
        // one lowers that counter and leaves the user's alone.
        if (ULONG rv = checkPinCounted(a, ADMIN_TYPE, szAdminPIN, pulRetryCount, c)) return rv;
        PinFiles f = pinFiles(a, USER_TYPE);
        std::string fresh(szNewUserPIN, strnlen(szNewUserPIN, 256));
        // The new PIN is stored before the counter is refilled, and a failed first write skips the
        // second, so the user's tries are not restored for the old PIN.
        bool ok =
            writeFile(f.pin, hashPin(fresh) + "\n") && writeFile(f.left, std::to_string(readNumber(f.max, 10)) + "\n");
        return ok ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_ClearSecureState(HAPPLICATION hApp) {
    return run("SKF_ClearSecureState", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        a->user = a->admin = false;
        return SAR_OK;
    });
}

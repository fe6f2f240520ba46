// Container management: containers, their type and their certificates.
#include <cstring>

#include <openssl/x509.h>

#include "Runtime.h"

using namespace softkey;

namespace {

// A new container handle below application a, logged as the call's output.
ULONG openContainerHandle(const AppObj* a, const std::string& name, HCONTAINER* phContainer, Call& c) {
    // The object holds names, not open files, so later calls work out the paths afresh from dev,
    // app and con.
    auto k = std::make_unique<ConObj>();
    k->dev = a->dev;
    k->app = a->app;
    k->con = name;
    // Kept as an id, so the container does not own the application object or keep a pointer to it.
    k->parent = a->id;
    // Ownership passes to add here, and k must not be used afterwards.
    ConObj* raw = add(std::move(k), phContainer);
    c.add("out", raw->id);
    return SAR_OK;
}

}  // namespace

// Makes an empty container directory and opens it in the same call. The keys and certificates come
// later through the generation and import entries.
SK_EXPORT ULONG SKF_CreateContainer(HAPPLICATION hApp, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run("SKF_CreateContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        std::string name;
        if (!phContainer || !nameArg(szContainerName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        // The login is read from the application object behind hApp, so a PIN verified through
        // another handle to the same application does not count.
        if (!a->user) return SAR_USER_NOT_LOGGED_IN;
        // Held over both the existence test and the creation, so of two callers that want the same
        // name one gets SAR_FILE_ALREADY_EXIST.
        StoreLock lock(store().root());
        std::string dir = store().conDir(a->dev, a->app, name);
        if (isDir(dir)) return SAR_FILE_ALREADY_EXIST;
        if (!makeDirs(dir)) return SAR_FAIL;
        return openContainerHandle(a, name, phContainer, c);
    });
}

// Removes the directory with everything below it and needs the user login, as creation does.
SK_EXPORT ULONG SKF_DeleteContainer(HAPPLICATION hApp, LPSTR szContainerName) {
    return run("SKF_DeleteContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        std::string name;
        if (!nameArg(szContainerName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        if (!a->user) return SAR_USER_NOT_LOGGED_IN;
        StoreLock lock(store().root());
        std::string dir = store().conDir(a->dev, a->app, name);
        if (!isDir(dir)) return SAR_FAIL;
        return removeTree(dir) ? SAR_OK : SAR_FAIL;
    });
}

// Needs no user login, unlike creating and deleting: it only checks that the directory exists and
// hands out a handle.
SK_EXPORT ULONG SKF_OpenContainer(HAPPLICATION hApp, LPSTR szContainerName, HCONTAINER* phContainer) {
    return run("SKF_OpenContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        std::string name;
        if (!phContainer || !nameArg(szContainerName, &name)) return SAR_INVALIDPARAMERR;
        c.name("name", name.c_str());
        if (!isDir(store().conDir(a->dev, a->app, name))) return SAR_FAIL;
        return openContainerHandle(a, name, phContainer, c);
    });
}

SK_EXPORT ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    return run("SKF_CloseContainer", [&](Call& c) -> ULONG {
        // Looked up directly and not through getCon; closing needs no login and touches nothing in
        // the store.
        ConObj* k = lookup<ConObj>(hContainer, Kind::Con);
        if (!k) return SAR_INVALIDHANDLEERR;
        c.add("in", k->id);
        drop(k->id);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_EnumContainer(HAPPLICATION hApp, LPSTR szContainerName, ULONG* pulSize) {
    return run("SKF_EnumContainer", [&](Call& c) -> ULONG {
        AppObj* a = nullptr;
        if (ULONG rv = getApp(hApp, &a, c)) return rv;
        return putList(store().containers(a->dev, a->app), szContainerName, pulSize);
    });
}

// The type is not stored anywhere but worked out from the key files at each call, so it follows a
// key generated or imported since the container was opened.
SK_EXPORT ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return run("SKF_GetContainerType", [&](Call& c) -> ULONG {
        ConObj* k = nullptr;
        if (ULONG rv = getCon(hContainer, &k, c)) return rv;
        if (!pulContainerType) return SAR_INVALIDPARAMERR;
        PKey key = loadKey(conFile(k, "sign.key.pem"));
        // The encryption key is looked at only when no signing key loads. A container with
        // certificates but neither key therefore counts as empty, and any key that is not RSA is
        // reported as SM2.
        if (!key) key = loadKey(conFile(k, "enc.key.pem"));
        *pulContainerType = !key ? CONTAINER_EMPTY : isRsa(key.get()) ? CONTAINER_RSA : CONTAINER_SM2;
        c.add("type", *pulContainerType);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    return run("SKF_ImportCertificate", [&](Call& c) -> ULONG {
        c.add("flag", bSignFlag);
        c.add("len", ulCertLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        // The upper limit is 1 MiB (1048576 bytes), which also keeps the length well within the
        // long that d2i_X509 takes.
        if (!pbCert || ulCertLen == 0 || ulCertLen > (1u << 20)) return SAR_INVALIDPARAMERR;
        // d2i_X509 moves the pointer it is given, so it gets a copy and pbCert still marks the
        // start.
        const unsigned char* p = pbCert;
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ulCertLen));
        // The parser stops at the end of the certificate and ignores what follows. If a 900-byte
        // certificate comes with a length of 902, p ends 2 bytes short and the data is refused.
        bool whole = cert && p == pbCert + ulCertLen;
        // The parsed form served only as a check, since the raw bytes are what gets stored.
        // X509_free accepts null, so a failed parse needs no branch.
        X509_free(cert);
        if (!whole) return SAR_INDATAERR;
        StoreLock lock(store().root());
        return writeFile(conFile(k, bSignFlag ? "sign.der" : "enc.der"), std::string(pbCert, pbCert + ulCertLen))
                   ? SAR_OK
                   : SAR_FAIL;
    });
}

// A certificate is public, so getCon is enough here, where the import goes through getConUser.
SK_EXPORT ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    return run("SKF_ExportCertificate", [&](Call& c) -> ULONG {
        c.add("flag", bSignFlag);
        ConObj* k = nullptr;
        if (ULONG rv = getCon(hContainer, &k, c)) return rv;
        auto der = readFile(conFile(k, bSignFlag ? "sign.der" : "enc.der"));
        // An empty file is treated like a missing one, so the caller never gets a certificate of
        // length 0.
        if (!der || der->empty()) return SAR_CERTNOTFOUNDERR;
        ULONG rv = putBytes(Bytes(der->begin(), der->end()), pbCert, pulCertLen);
        // Logged whatever putBytes returned, so the log also shows the length after a size query
        // or a short buffer.
        if (pulCertLen) c.add("len", *pulCertLen);
        return rv;
    });
}

// The collection object: members, provider list, filters and trivial operations.
#include "CertificateCollectionX.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>

#include <iniparser.h>
#include <json/json.h>
#include <unistd.h>

#include "CertificateX.h"

namespace {

// Resolved against the working directory of the process, so a program started elsewhere fails the
// access check in getConfigMap and runs with an empty provider map.
constexpr const char* kProviderList = "../drivers/provider.conf";

// "Mmm dd yyyy" of the build as yyyymmdd.
std::string buildDate() {
    static const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* d = __DATE__;
    // Each month name takes three letters, so its offset divided by 3 is the month counted from
    // zero: "Mar" is found at offset 6, and 6 / 3 + 1 gives 3.
    int month = static_cast<int>((std::strstr(months, std::string(d, 3).c_str()) - months) / 3) + 1;
    // __DATE__ has fixed columns, the day at 4 and the year at 7. A day below 10 is padded with a
    // space, which atoi skips, and "%02d" then turns it into two digits.
    int day = std::atoi(d + 4);
    int year = std::atoi(d + 7);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
    return buf;
}

// Keys are tested as the ini library stores them, lower-cased and in the form "section:key", which
// is why the suffix is written in lower case. The length test comes first so that key + n - m
// cannot point before the start of a short key.
bool endsWithAuthKey(const char* key) {
    const char* suffix = ":authkey";
    size_t n = std::strlen(key), m = std::strlen(suffix);
    return n >= m && std::strcmp(key + n - m, suffix) == 0;
}

// Validates one "include"/"declude" member: absent, null or an array of objects
// whose CSPNAME, when present, is a text.
bool validList(const Json::Value& v) {
    // A member missing from the document arrives here as null, because the lookup on the root
    // creates it that way.
    if (v.isNull()) return true;
    if (!v.isArray()) return false;
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        const Json::Value& e = v[i];
        if (!e.isObject()) return false;
        // An object without CSPNAME is accepted too; appendNames then stores it with an empty
        // name.
        if (e.isMember("CSPNAME") && !e["CSPNAME"].isString()) return false;
    }
    return true;
}

// Call it only on a value validList accepted, as the text conversion below relies on that. The
// index restarts at 0 in each call while the list goes on growing, so a second call with two names
// adds records 0 and 1 behind the earlier ones.
void appendNames(const Json::Value& v, std::vector<_st_csp_property>& list, bool trace) {
    if (v.isNull()) return;
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
        // The trace sits inside the loop, so a list of two entries prints its two lines twice and
        // an empty list prints nothing.
        if (trace) {
            std::fprintf(stderr, "includeisArray----->>>>%s\n", v.isArray() ? "true" : "false");
            std::fprintf(stderr, "includesize----->>>>%d\n", static_cast<int>(v.size()));
        }
        _st_csp_property rec;
        rec.index = i;
        copyName(rec.cspname, v[i].get("CSPNAME", "").asString().c_str());
        list.push_back(rec);
    }
}

}  // namespace

// The settings are loaded in the initialiser list because the body already takes the default PIN
// from them. The result of getConfigMap is ignored: without a readable provider list the object
// still exists, with an empty map.
CertificateCollectionX::CertificateCollectionX() : m_settings(motru::loadLibrarySettings()) {
    copyName(m_userPin, m_settings.defaultUserPin.c_str());
    getConfigMap(m_providerMap);
}

// Driver libraries stay loaded; certificate objects given out hold their own
// references to the certificates they share.
CertificateCollectionX::~CertificateCollectionX() = default;

// Returns -1 with an empty map when the list cannot be read or parsed, else 0 with one entry per
// named section. The map is cleared first, so nothing of an earlier reading survives a failure.
int CertificateCollectionX::getConfigMap(ProviderMap& map) {
    map.clear();
    if (access(kProviderList, R_OK) != 0) return -1;
    dictionary* ini = iniparser_load(kProviderList);
    if (!ini) return -1;
    // Our own listing: the reader's dump would print AUTHKEY values.
    for (int i = 0; i < ini->size; ++i) {
        // The loop runs over the slots of the dictionary, not over its entries, so unused slots
        // with a null key have to be skipped. A section's own entry has no value and prints as
        // UNDEF.
        if (!ini->key[i] || endsWithAuthKey(ini->key[i])) continue;
        std::fprintf(stderr, "[%s]=[%s]\n", ini->key[i], ini->val[i] ? ini->val[i] : "UNDEF");
    }
    int sections = iniparser_getnsec(ini);
    for (int i = 0; i < sections; ++i) {
        const char* sec = iniparser_getsecname(ini, i);
        if (!sec) continue;
        std::string name(sec);
        std::map<std::string, std::string> entry;
        // A missing key gives an empty text, so both members exist in every entry of the map.
        entry["SKFSOPath"] = iniparser_getstring(ini, (name + ":SKFSOPath").c_str(), "");
        entry["AUTHKEY"] = iniparser_getstring(ini, (name + ":AUTHKEY").c_str(), "");
        map[name] = entry;
    }
    // The strings returned by the reader belong to the dictionary; they were copied into the map
    // above and must not be used after this call.
    iniparser_freedict(ini);
    return 0;
}

int CertificateCollectionX::get_Debug() {
    clearErr();
    return m_err.Debug;
}

int CertificateCollectionX::put_Debug(int v) {
    clearErr();
    m_err.Debug = v;
    return 0;
}

int CertificateCollectionX::get_Quiet() {
    clearErr();
    return m_err.Quiet;
}

int CertificateCollectionX::put_Quiet(int v) {
    clearErr();
    m_err.Quiet = v;
    return 0;
}

int CertificateCollectionX::get_CF_KeyUsage() {
    clearErr();
    return m_cfKeyUsage;
}

int CertificateCollectionX::put_CF_KeyUsage(int mask) {
    clearErr();
    m_cfKeyUsage = mask;
    return 0;
}

// Both pointers are only stored and are used later, when verifyCollectionPin finds the cached PIN
// empty, so user has to stay valid until then. The callback writes its answer straight into the
// PIN buffer of MOTRU_PIN_BUFFER_SIZE bytes. With a null cb an empty PIN fails without a question.
int CertificateCollectionX::put_PinDialogCallback(PinDialogCallback cb, void* user) {
    clearErr();
    m_pinCallback = cb;
    m_pinUserData = user;
    return 0;
}

std::string CertificateCollectionX::get_CF_Subject_Contains() {
    clearErr();
    return m_cfSubjectContains;
}

int CertificateCollectionX::put_CF_Subject_Contains(const std::string& text) {
    clearErr();
    m_cfSubjectContains = text;
    return 0;
}

std::string CertificateCollectionX::get_CF_Issuer_Contains() {
    clearErr();
    return m_cfIssuerContains;
}

int CertificateCollectionX::put_CF_Issuer_Contains(const std::string& text) {
    clearErr();
    m_cfIssuerContains = text;
    return 0;
}

int CertificateCollectionX::get_CryptoInterface() {
    clearErr();
    return 1;
}

// GetKeySN works only with the value 1 and otherwise returns an empty text with no error recorded;
// writeIntoDevice sets 1 itself before it enumerates.
int CertificateCollectionX::put_CryptoInterface(int v) {
    clearErr();
    m_cryptoInterface = v;
    return 0;
}

std::string CertificateCollectionX::get_CF_Subject_Regex() {
    clearErr();
    return m_cfSubjectRegex;
}

int CertificateCollectionX::put_CF_Subject_Regex(const std::string& text) {
    clearErr();
    m_cfSubjectRegex = text;
    return 0;
}

std::string CertificateCollectionX::get_CF_Issuer_Regex() {
    clearErr();
    return m_cfIssuerRegex;
}

int CertificateCollectionX::put_CF_Issuer_Regex(const std::string& text) {
    clearErr();
    m_cfIssuerRegex = text;
    return 0;
}

// The comparison is exact: "rsa" stores 1, "sm2" stores 2, and every other text, "RSA" included,
// stores 0.
int CertificateCollectionX::put_CF_CertAlg(const std::string& alg) {
    m_cfCertAlg = alg == "rsa" ? 1 : alg == "sm2" ? 2 : 0;
    return 0;
}

std::string CertificateCollectionX::get_CF_CertAlg() {
    static const char* names[] = {"", "RSA", "SM2"};
    return (m_cfCertAlg >= 0 && m_cfCertAlg <= 2) ? names[m_cfCertAlg] : "";
}

int CertificateCollectionX::get_CF_SoftEnabled() {
    clearErr();
    return m_cfSoftEnabled;
}

int CertificateCollectionX::put_CF_SoftEnabled(int v) {
    clearErr();
    m_cfSoftEnabled = v;
    return 0;
}

std::string CertificateCollectionX::get_SortPrior() {
    clearErr();
    return m_sortPrior;
}

int CertificateCollectionX::put_SortPrior(const std::string& text) {
    clearErr();
    m_sortPrior = text;
    return 0;
}

// Adds to the include and exclude lists and never replaces them. Both members are checked and
// counted before either list is touched, so a refused call changes nothing.
int CertificateCollectionX::put_CF_CSP_JSONCLUDE(const std::string& json) {
    // A machine has a handful of providers: longer lists are refused as
    // unreadable ones are, before they cost a parse or memory.
    constexpr Json::ArrayIndex kMaxListEntries = 256;
    constexpr size_t kMaxText = 1024 * 1024;
    if (json.size() > kMaxText) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["collectComments"] = false;
    Json::Value root;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool ok = false;
    // The JSON reader can throw, for example on nesting that is too deep; that is treated like
    // text that does not parse.
    try {
        ok = reader->parse(json.data(), json.data() + json.size(), &root, &errs);
    } catch (...) {
        ok = false;
    }
    // isObject must be tested before the members are looked up, since the lookup is not valid on
    // an array or a plain value.
    if (!ok || !root.isObject() || !validList(root["include"]) || !validList(root["declude"]))
        return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    // The limit covers what earlier calls stored: with 200 names held, 56 more are accepted and 57
    // are refused.
    if (m_include.size() + root["include"].size() > kMaxListEntries ||
        m_exclude.size() + root["declude"].size() > kMaxListEntries)
        return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    appendNames(root["include"], m_include, true);
    appendNames(root["declude"], m_exclude, false);
    return 0;
}

std::string CertificateCollectionX::get_CF_CSP_JSONCLUDE() {
    clearErr();
    fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTFUNC);
    return "";
}

std::string CertificateCollectionX::Ver() { return buildDate(); }

// Replaces the PIN that verifyCollectionPin presents. An empty pin makes the next operation ask
// the callback, if one is set.
int CertificateCollectionX::setPin(const std::string& pin) {
    copyName(m_userPin, pin.c_str());
    return 0;
}

// The records refer to each other by position (cspindex, devindex, appindex), so the lists are
// emptied together. The include and exclude lists and the provider map stay.
void CertificateCollectionX::clearVec() {
    m_csps.clear();
    m_devs.clear();
    m_apps.clear();
    m_cons.clear();
    m_certs.clear();
}

CertificateX* CertificateCollectionX::SelectCertificateDialog() {
    fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTFUNC);
    return nullptr;
}

int CertificateCollectionX::MakeSealToDev(const std::string&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, int) {
    return 0;
}

int CertificateCollectionX::LoadSeal(const std::string&) { return 0; }

int CertificateCollectionX::get_SealSize() { return 0; }

int CertificateCollectionX::UnBlockUserPin(const std::string&, const std::string&, const std::string&,
                                           const std::string&, const std::string&) {
    return 0;
}

std::string CertificateCollectionX::GetInfoFromSealData(const std::string&, int) { return ""; }

std::string CertificateCollectionX::GetInfoFromSealResultData(const std::string&, int) { return ""; }

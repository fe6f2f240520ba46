// Provider binding and certificate enumeration.
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include "CertificateCollectionX.h"
#include "CertificateX.h"
#include "CollectionNames.h"
#include "OpensslPtr.h"
#include "SkfBinding.h"
#include "SkfGuards.h"

using motru::SkfApplication;
using motru::SkfContainer;
using motru::SkfDevice;

namespace {

constexpr unsigned long kNameFlags = 0x1031B;  // short names, "," separators, UTF-8 values

// Returns an empty string on failure as well as for a missing name, so callers cannot tell the two
// apart. In passesFilters a name that cannot be printed therefore fails a non-empty text filter.
std::string printName(const X509_NAME* name) {
    motru::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !name) return std::string();
    if (X509_NAME_print_ex(bio.get(), name, 0, kNameFlags) < 0) return std::string();
    char* data = nullptr;
    // The pointer refers to memory still owned by the BIO, so the text is copied into a
    // std::string before bio is released on return.
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool isRsa(EVP_PKEY* key) { return key && EVP_PKEY_is_a(key, "RSA"); }
// Both type names are accepted, so whatever selects through hasEcKey, the algorithm filter value 2
// or the "SM2" sort, also takes a key on another curve such as P-256.
bool isEc(EVP_PKEY* key) { return key && (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")); }

// X509_get0_pubkey lends the key without giving up ownership, so it must not be freed here. It
// returns null for a key OpenSSL cannot decode, and isRsa and isEc turn that into false.
bool hasRsaKey(X509* cert) { return isRsa(X509_get0_pubkey(cert)); }
bool hasEcKey(X509* cert) { return isEc(X509_get0_pubkey(cert)); }
// X509_get_key_usage returns UINT32_MAX when the certificate has no key usage extension, so such a
// certificate counts as having both sign and exchange usage.
bool hasSignUsage(X509* cert) { return (X509_get_key_usage(cert) & 0x80) != 0; }
// Both bits of 0x30 must be set: a usage of 0x20 alone gives 0x20 after masking and is not a
// match.
bool hasExchUsage(X509* cert) { return (X509_get_key_usage(cert) & 0x30) == 0x30; }

// The comparison is strict, so a string of exactly kNameField characters is already too long; this
// keeps one place for the terminating zero.
bool nameFits(const std::string& s) { return s.size() < static_cast<size_t>(kNameField); }

// A name list of the driver through its two-call form (size, then data).
template <class Call>
bool queryNameList(Call&& call, std::vector<char>& buf) {
    ULONG size = 0;
    if (call(nullptr, &size) != 0) return false;
    // The size comes from the driver, so it is bounded before it decides an allocation. An empty
    // list is reported as false, and the callers then move on to the next item.
    if (size == 0 || size > motru::kMaxNameList) return false;
    buf.assign(size, '\0');
    ULONG got = size;
    if (call(buf.data(), &got) != 0) return false;
    // The second call may report a different length. With size 100, a got of 40 shrinks the buffer
    // to 40 bytes, while a got of 120 is held at the 100 bytes really allocated.
    buf.resize(std::min<ULONG>(got, size));
    return true;
}

}  // namespace

// ---- provider binding ----

void CertificateCollectionX::selectProviders(BindForm form, const std::string& cspName,
                                             std::vector<_st_csp_property>& out) const {
    for (const auto& entry : m_providerMap) {
        const std::string& name = entry.first;
        // An empty include list admits every provider. Exclusion is tested afterwards and wins
        // when a name is in both lists; names are compared without regard to case.
        bool included = m_include.empty();
        for (const _st_csp_property& inc : m_include) {
            if (form == BindForm::All) {
                std::fprintf(stderr, "provprop.cspname----->>>>>%s\n", name.c_str());
                std::fprintf(stderr, "it->cspname----->>>>>%s\n", inc.cspname);
            }
            if (strcasecmp(inc.cspname, name.c_str()) == 0) {
                included = true;
                break;
            }
        }
        if (!included) continue;
        bool excluded = false;
        for (const _st_csp_property& exc : m_exclude) {
            if (strcasecmp(exc.cspname, name.c_str()) == 0) excluded = true;
        }
        if (excluded) continue;
        if (form == BindForm::Named) {
            std::fprintf(stderr, "provprop.cspname----->>>>>%s\n", name.c_str());
            std::fprintf(stderr, "bstrCSPName.c_str()----->>>>>%s\n", cspName.c_str());
            if (strcasecmp(name.c_str(), cspName.c_str()) != 0) continue;
        }
        _st_csp_property rec;
        copyName(rec.cspname, name.c_str());
        auto path = entry.second.find("SKFSOPath");
        std::string skfPath = path == entry.second.end() ? std::string() : path->second;
        // A path that does not fit its field is left empty rather than cut:
        // a cut path would name another file.
        if (nameFits(skfPath)) copyName(rec.SKFSOPath, skfPath.c_str());
        // Records are appended and out is never cleared here, so the caller decides whether
        // earlier entries survive. A record with an empty path is still added, and bindProvider
        // later refuses it.
        out.push_back(rec);
    }
}

int CertificateCollectionX::bindProvider(_st_csp_property& csp, uint32_t cspindex,
                                         std::vector<_st_device_property>& devs, bool traceEnum, bool traceDlopen) {
    // Reset first, so that a failed bind does not leave a handle from an earlier one in the
    // record.
    csp.handle = nullptr;
    if (csp.SKFSOPath[0] == '\0') {
        if (traceDlopen) std::fprintf(stderr, "dlopenerr----->>>>>%s\n", "no driver path");
        return ERR_CERTIFICATECOLLECTIONX_NOVALIDCSP;
    }
    // Never closed: tables copied into certificate objects point into it.
    csp.handle = dlopen(csp.SKFSOPath, RTLD_NOW);
    if (!csp.handle) {
        if (traceDlopen) {
            // dlerror clears its state when read, so the result is kept in a variable; a second
            // call would return null.
            const char* err = dlerror();
            std::fprintf(stderr, "dlopenerr----->>>>>%s\n", err ? err : "");
        }
        return ERR_CERTIFICATECOLLECTIONX_NOVALIDCSP;
    }
    // Only the device enumeration entry is looked up here, because it is needed at once. LoadFunc
    // runs at the end, after the devices have been listed.
    csp.gm_func.GM_SKF_EnumDev = reinterpret_cast<PFN_SKF_EnumDev>(dlsym(csp.handle, "SKF_EnumDev"));
    PFN_SKF_EnumDev enumDev = csp.gm_func.GM_SKF_EnumDev;
    if (!enumDev) return ERR_CERTIFICATECOLLECTIONX_ENUMDEVFUNC;

    ULONG size = 0;
    ULONG rv = enumDev(TRUE, nullptr, &size);
    if (traceEnum)
        std::fprintf(stderr, "GM_EnumDev return :%d,iNameLen=%d\n", static_cast<int>(rv), static_cast<int>(size));
    if (rv != 0 || size < 2 || size > motru::kMaxNameList) return ERR_CERTIFICATECOLLECTIONX_ENUMDEV;
    std::vector<char> buf(size, '\0');
    ULONG got = size;
    rv = enumDev(TRUE, buf.data(), &got);
    if (traceEnum) std::fprintf(stderr, "GM_EnumDev return :%d\n", static_cast<int>(rv));
    if (rv != 0 || got < 2) return ERR_CERTIFICATECOLLECTIONX_ENUMDEV;
    buf.resize(std::min<ULONG>(got, size));

    for (const std::string& name : motru::splitNameList(buf.data(), buf.size())) {
        _st_device_property dev;
        // The index is the position in the shared device list, not a number per provider. If
        // provider 0 added two devices with indexes 0 and 1, the first device of provider 1 gets
        // index 2 and cspindex 1.
        dev.index = static_cast<uint32_t>(devs.size());
        dev.cspindex = cspindex;
        copyName(dev.devname, name.c_str());
        devs.push_back(dev);
    }
    // The result is not examined here, so the enumeration methods test the entries they call
    // directly for null before using them.
    LoadFunc(&csp);
    return 0;
}

int CertificateCollectionX::LoadProviderDevices(BindForm form, const std::string& cspName) {
    if (form == BindForm::All) {
        clearVec();
        selectProviders(form, cspName, m_csps);
        for (size_t i = 0; i < m_csps.size(); ++i) {
            // One provider failing to bind does not stop the others. It keeps its place in m_csps,
            // since cspindex is a position in that list, and simply contributes no devices.
            bindProvider(m_csps[i], static_cast<uint32_t>(i), m_devs, true, false);
        }
        return 0;
    }

    if (form == BindForm::Named) clearVec();
    selectProviders(form, cspName, m_csps);
    if (m_csps.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_NOVALIDCSP);
    // Named: the one selected provider (the lists were emptied); First: the
    // first entry of the provider list, also when an earlier enumeration put it there.
    _st_csp_property& csp = m_csps[0];
    int rc = bindProvider(csp, 0, m_devs, false, false);
    // The name is also printed when the driver loaded but its device listing failed; a driver that
    // did not load, or lacks SKF_EnumDev, is not named.
    if (rc == 0 || rc == ERR_CERTIFICATECOLLECTIONX_ENUMDEV) std::fprintf(stderr, "%s\n", csp.cspname);
    if (rc != 0) return fail(rc);
    if (m_devs.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_NOTANYDEVICE);
    return 0;
}

// ---- enumeration ----

void CertificateCollectionX::enumerateApplications() {
    for (const _st_device_property& dev : m_devs) {
        // The stored indexes are used as subscripts, so they are checked against the current lists
        // first.
        if (dev.cspindex >= m_csps.size()) continue;
        const gm_func_t& f = m_csps[dev.cspindex].gm_func;
        if (!f.GM_SKF_EnumApplication) continue;
        SkfDevice hDev(f);
        // A device that cannot be connected is skipped, and the remaining devices are still
        // enumerated.
        if (!hDev.connect(dev.devname)) continue;
        std::vector<char> list;
        bool ok = queryNameList([&](char* b, ULONG* n) { return f.GM_SKF_EnumApplication(hDev.get(), b, n); }, list);
        // The names are already in list, so the device can be released before they are split into
        // records.
        hDev.close();
        if (!ok) continue;
        for (const std::string& name : motru::splitNameList(list.data(), list.size())) {
            _st_application_property app;
            app.index = static_cast<uint32_t>(m_apps.size());
            app.devindex = dev.index;
            app.cspindex = dev.cspindex;
            copyName(app.appname, name.c_str());
            m_apps.push_back(app);
        }
    }
}

void CertificateCollectionX::enumerateContainers() {
    for (const _st_application_property& app : m_apps) {
        if (app.cspindex >= m_csps.size() || app.devindex >= m_devs.size()) continue;
        const gm_func_t& f = m_csps[app.cspindex].gm_func;
        if (!f.GM_SKF_EnumContainer) continue;
        SkfDevice hDev(f);
        if (!hDev.connect(m_devs[app.devindex].devname)) continue;
        SkfApplication hApp(f);
        if (!hApp.open(hDev.get(), app.appname)) continue;
        std::vector<char> list;
        bool ok = queryNameList([&](char* b, ULONG* n) { return f.GM_SKF_EnumContainer(hApp.get(), b, n); }, list);
        // The application was opened on the device handle, so it is closed before the device.
        hApp.close();
        hDev.close();
        if (!ok) continue;
        for (const std::string& name : motru::splitNameList(list.data(), list.size())) {
            _st_container_property con;
            con.index = static_cast<uint32_t>(m_cons.size());
            con.appindex = app.index;
            con.devindex = app.devindex;
            con.cspindex = app.cspindex;
            copyName(con.conname, name.c_str());
            m_cons.push_back(con);
        }
    }
}

void CertificateCollectionX::enumerateCertificates() {
    for (const _st_container_property& con : m_cons) {
        if (con.cspindex >= m_csps.size() || con.devindex >= m_devs.size() || con.appindex >= m_apps.size()) continue;
        const gm_func_t& f = m_csps[con.cspindex].gm_func;
        // The three guards are declared from the outside in: device, application, container.
        // Locals are destroyed in reverse order, so the container guard goes first and the device
        // guard last, on each continue as well.
        SkfDevice hDev(f);
        if (!hDev.connect(m_devs[con.devindex].devname)) continue;
        SkfApplication hApp(f);
        if (!hApp.open(hDev.get(), m_apps[con.appindex].appname)) continue;
        SkfContainer hCon(f);
        if (!hCon.open(hApp.get(), con.conname)) continue;
        ULONG type = 0;
        if (!f.GM_SKF_GetContainerType || f.GM_SKF_GetContainerType(hCon.get(), &type) != 0) continue;
        if (!f.GM_SKF_ExportCertificate) continue;
        // A container can yield two records with the same conindex: first the certificate exported
        // with FALSE, stored as kind 1, then the one exported with TRUE, stored as kind 2. A
        // failure for one flag only moves on to the other.
        for (BOOL sign : {FALSE, TRUE}) {
            ULONG len = 0;
            if (f.GM_SKF_ExportCertificate(hCon.get(), sign, nullptr, &len) != 0) continue;
            if (len == 0 || len > motru::kMaxCertificate) continue;
            std::vector<unsigned char> der(len);
            ULONG got = len;
            if (f.GM_SKF_ExportCertificate(hCon.get(), sign, der.data(), &got) != 0) continue;
            const unsigned char* p = der.data();
            // d2i_X509 advances the pointer it is given, hence the separate p. The length is
            // capped at len, the allocated size, in case the driver reports more on the second
            // call.
            motru::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(std::min(got, len))));
            if (!cert || !passesFilters(cert.get())) continue;
            _st_cert_property rec;
            // Taken only after the filters have passed, so rejected certificates leave no gaps in
            // the numbering.
            rec.index = static_cast<uint32_t>(m_certs.size());
            rec.conindex = con.index;
            rec.appindex = con.appindex;
            rec.devindex = con.devindex;
            rec.cspindex = con.cspindex;
            rec.cert = std::move(cert);
            rec.kind = sign ? 2 : 1;
            m_certs.push_back(std::move(rec));
        }
    }
}

bool CertificateCollectionX::passesFilters(X509* cert) const {
    // Values other than 1 and 2 place no limit on the key algorithm.
    if (m_cfCertAlg == 1 && !hasRsaKey(cert)) return false;
    if (m_cfCertAlg == 2 && !hasEcKey(cert)) return false;

    uint32_t ku = X509_get_key_usage(cert);
    // Usage is filtered by exclusion: each usage the certificate has must be allowed. With only
    // encryption allowed, a usage of 0xB0 is rejected here because of its 0x80 bit, while 0x20
    // alone passes both tests. A certificate without the extension needs both flags allowed.
    if ((ku & 0x80) && !(m_cfKeyUsage & MOTRU_KEYUSAGE_SIGNATURE)) return false;
    if ((ku & 0x30) == 0x30 && !(m_cfKeyUsage & MOTRU_KEYUSAGE_ENCRYPTION)) return false;

    std::string subject = printName(X509_get_subject_name(cert));
    // The search is case-sensitive and runs over the whole printed name, attribute labels
    // included. It is done before the filter is tested because the trace below prints its result.
    size_t at = subject.find(m_cfSubjectContains);
    std::fprintf(stderr, "strSubject----->>>>>%s\n", subject.c_str());
    std::fprintf(stderr, "m_cf_subject_contains----->>>>>%s\n", m_cfSubjectContains.c_str());
    std::fprintf(stderr, "find----->>>>>%d\n", at == std::string::npos ? -1 : static_cast<int>(at));
    if (!m_cfSubjectContains.empty() && at == std::string::npos) return false;

    if (!m_cfIssuerContains.empty() &&
        printName(X509_get_issuer_name(cert)).find(m_cfIssuerContains) == std::string::npos) {
        return false;
    }
    return true;
}

// The preferred certificates first, each group in enumeration order. The
// positions are renumbered so that index stays the position in the list.
void CertificateCollectionX::applySortPrior() {
    bool (*pred)(X509*) = nullptr;
    if (m_sortPrior == "RSA")
        pred = hasRsaKey;
    else if (m_sortPrior == "SM2")
        pred = hasEcKey;
    else if (m_sortPrior == "SIGN")
        pred = hasSignUsage;
    else if (m_sortPrior == "EXCH")
        pred = hasExchUsage;
    // Any other sort value leaves the enumeration order and the indexes as they are.
    if (!pred) return;
    // With "RSA" and the keys EC, RSA, EC, RSA at positions 0 to 3, the new order is the old 1, 3,
    // 0, 2, which are then renumbered 0 to 3.
    std::stable_partition(m_certs.begin(), m_certs.end(),
                          [pred](const _st_cert_property& r) { return pred(r.cert.get()); });
    for (size_t i = 0; i < m_certs.size(); ++i) m_certs[i].index = static_cast<uint32_t>(i);
}

int CertificateCollectionX::Load() {
    clearErr();
    // The order of these calls is fixed: each stage walks the list filled by the one before, from
    // devices to applications, containers and certificates, and sorting needs the finished list.
    // Stages skip what they cannot read, so the result is 0 even when no certificate was found;
    // callers have to look at the list itself.
    LoadProviderDevices(BindForm::All);
    enumerateApplications();
    enumerateContainers();
    enumerateCertificates();
    applySortPrior();
    return 0;
}

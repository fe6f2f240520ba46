// The collection: providers, enumeration, lookups, device maintenance and enrolment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Errors.h"
#include "MOTRU.h"
#include "OpensslPtr.h"
#include "Records.h"
#include "Settings.h"

class CertificateX;

using ProviderMap = std::map<std::string, std::map<std::string, std::string>>;

class CertificateCollectionX {
public:
    CertificateCollectionX();
    ~CertificateCollectionX();
    CertificateCollectionX(const CertificateCollectionX&) = delete;
    CertificateCollectionX& operator=(const CertificateCollectionX&) = delete;

    // ---- object, provider list and filters ----
    void clearErr() { m_err.clear(); }
    // Records code with this family's message; returns code.
    int fail(int code) { return m_err.record(motru::ErrFamily::Collection, code); }
    int get_LastError() const { return m_err.LastError; }
    std::string get_ErrorString() const { return m_err.ErrorString; }
    int get_Debug();
    int put_Debug(int v);
    int get_Quiet();
    int put_Quiet(int v);
    int get_Size() const { return static_cast<int>(m_certs.size()); }
    int get_CF_KeyUsage();
    int put_CF_KeyUsage(int mask);
    int put_PinDialogCallback(PinDialogCallback cb, void* user);
    std::string get_CF_Subject_Contains();
    int put_CF_Subject_Contains(const std::string& text);
    std::string get_CF_Issuer_Contains();
    int put_CF_Issuer_Contains(const std::string& text);
    int get_CryptoInterface();
    int put_CryptoInterface(int v);
    std::string get_CF_Subject_Regex();
    int put_CF_Subject_Regex(const std::string& text);
    std::string get_CF_Issuer_Regex();
    int put_CF_Issuer_Regex(const std::string& text);
    int put_CF_CertAlg(const std::string& alg);
    std::string get_CF_CertAlg();
    int get_CF_SoftEnabled();
    int put_CF_SoftEnabled(int v);
    std::string get_SortPrior();
    int put_SortPrior(const std::string& text);
    int put_CF_CSP_JSONCLUDE(const std::string& json);
    std::string get_CF_CSP_JSONCLUDE();
    std::string Ver();
    int setPin(const std::string& pin);
    void clearVec();
    CertificateX* SelectCertificateDialog();
    int MakeSealToDev(const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, int);
    int LoadSeal(const std::string&);
    int get_SealSize();
    int UnBlockUserPin(const std::string&, const std::string&, const std::string&, const std::string&,
                       const std::string&);
    std::string GetInfoFromSealData(const std::string&, int);
    std::string GetInfoFromSealResultData(const std::string&, int);

    // ---- enumeration ----
    int Load();

    // ---- lookups, factories and the device tree ----
    CertificateX* GetAt(int index);
    CertificateX* Find(const std::string& thumbprint);
    CertificateX* FindByCertId(const std::string& serialHex);
    CertificateX* CreateCertificateBase64(const std::string& base64Der);
    CertificateX* CreateCertificateFile(const std::string& path);
    CertificateX* CreatePfxBase64(const std::string& pfxBase64, const std::string& password);
    std::string get_DevInfoJson();
    // Upper bound of get_DevInfoJson's length from the current lists, without device calls.
    int devInfoJsonBound() const;

    // ---- key serial number, user PIN, device structure removal ----
    std::string GetKeySN();
    int VerifyUserPin(const std::string& authCode, const std::string& cspName, const std::string& appName,
                      const std::string& pin, unsigned int* retry);
    int ChangeUserPin(const std::string& authCode, const std::string& cspName, const std::string& appName,
                      const std::string& oldPin, const std::string& newPin, unsigned int* retry);
    int DeleteDevStruct(const std::string& authCode, const std::string& devName, const std::string& kind,
                        const std::string& name);

    // ---- enrolment ----
    std::string CreatePKCS10Req(const std::string& authCode, const std::string& cspName, const std::string& appName,
                                const std::string& alg, int flag);
    int WriteToDev(const std::string& authCode, const std::string& containerName, const std::string& signP7b,
                   const std::string& encP7b, const std::string& encKey, int flag);

    // Read-only views for tests and the certificate factories.
    const ProviderMap& providerMap() const { return m_providerMap; }
    const std::vector<_st_csp_property>& providers() const { return m_csps; }
    const std::vector<_st_csp_property>& includeList() const { return m_include; }
    const std::vector<_st_csp_property>& excludeList() const { return m_exclude; }
    const std::vector<_st_device_property>& devices() const { return m_devs; }
    const std::vector<_st_application_property>& applications() const { return m_apps; }
    const std::vector<_st_container_property>& containers() const { return m_cons; }
    const std::vector<_st_cert_property>& certificates() const { return m_certs; }
    const char* cachedPin() const { return m_userPin; }

private:
    int getConfigMap(ProviderMap& map);

    ProviderMap m_providerMap;
    uint32_t m_devAuthAlg = 257;                 // SGD_SM1_ECB
    char m_userPin[MOTRU_PIN_BUFFER_SIZE] = {};  // emptied when the key refuses it
    int m_cfCertAlg = 0;
    int m_cfSoftEnabled = 0;
    motru::ErrorState m_err;
    int m_cfKeyUsage = 0x30;
    PinDialogCallback m_pinCallback = nullptr;
    std::string m_cfSubjectContains;
    std::string m_cfIssuerContains;
    int m_cryptoInterface = 1;
    std::string m_cfSubjectRegex;
    std::string m_cfIssuerRegex;
    std::string m_sortPrior;
    std::vector<_st_csp_property> m_csps;
    std::vector<_st_csp_property> m_include;
    std::vector<_st_csp_property> m_exclude;
    std::vector<_st_device_property> m_devs;
    std::vector<_st_application_property> m_apps;
    std::vector<_st_container_property> m_cons;
    std::vector<_st_cert_property> m_certs;
    std::string m_appName;  // remembered application name
    std::string m_keyAlg;   // remembered key algorithm
    motru::PKeyPtr m_softSm2Key;
    motru::PKeyPtr m_softRsaKey;
    void* m_pinUserData = nullptr;
    motru::LibrarySettings m_settings;

    // Helpers of the enumeration, maintenance and enrolment operations live below
    // this line; each group adds its own.
    // ---- enumeration helpers ----
public:
    // The provider binding step. All: every selected provider into the
    // collection's lists (emptied first), never fails. Named: the lists emptied,
    // the first selected provider named cspName (ignoring case) bound. First: the
    // selected providers appended, the first entry of the provider list bound.
    // Named and First return 0 or the recorded code NOVALIDCSP, ENUMDEVFUNC,
    // ENUMDEV or NOTANYDEVICE; the operation then works on m_devs[0] with m_csps[m_devs[0].cspindex].gm_func.
    enum class BindForm { All, Named, First };
    int LoadProviderDevices(BindForm form, const std::string& cspName = std::string());

private:
    // Providers of the provider map that pass the include/exclude lists (and,
    // in the named form, equal cspName), appended to out in map order.
    void selectProviders(BindForm form, const std::string& cspName, std::vector<_st_csp_property>& out) const;
    // Opens the driver of csp and appends its present devices to devs with
    // cspindex; 0, or NOVALIDCSP (no library), ENUMDEVFUNC (no SKF_EnumDev),
    // ENUMDEV (enumeration failed or empty). traceDlopen writes the loader's error on failure.
    static int bindProvider(_st_csp_property& csp, uint32_t cspindex, std::vector<_st_device_property>& devs,
                            bool traceEnum, bool traceDlopen);
    void enumerateApplications();
    void enumerateContainers();
    void enumerateCertificates();
    bool passesFilters(X509* cert) const;
    void applySortPrior();
    CertificateX* makeDeviceCertificate(const _st_cert_property& rec) const;
    std::string buildDevInfoJson() const;

    // ---- maintenance helpers ----
public:
    // The collection's own PIN step: presents the cached user PIN, asking the
    // callback when it is empty. An empty PIN is never presented; a PIN the key
    // refused is forgotten. Returns 0 or VERIFYPIN (recorded).
    int verifyCollectionPin(const gm_func_t& f, HAPPLICATION app);

private:
    // VerifyUserPin and ChangeUserPin: the named provider's first device and
    // appName (remembered once the device is connected), then call unless
    // refuse holds (the PIN is not presented). call gives nothing when the
    // driver lacks its entry. Every failure after the application opened is code.
    using PinCall = std::function<std::optional<ULONG>(const gm_func_t&, HAPPLICATION, ULONG*)>;
    int pinOperation(const std::string& cspName, const std::string& appName, bool refuse, int code, unsigned int* retry,
                     const PinCall& call);
    int deleteContainerOn(const _st_device_property& dev, const std::string& name);
    int deleteApplicationOn(const _st_device_property& dev, const std::string& name);
    // ---- enrolment helpers ----
    struct EnrolInput;  // the decoded bundles of one WriteToDev call
    std::string requestOnDevice(const std::string& cspName, const std::string& appName, const std::string& alg);
    std::string requestInSoftware(const std::string& alg);
    // Takes the requested certificates out of the bundles: 0, NOSIGNP7B or NOTRANP7B.
    int chooseCertificates(EnrolInput& in);
    int writeIntoDevice(EnrolInput& in, const std::string& containerName, const std::string& encKey);
    int writeKeyFiles(EnrolInput& in, const std::string& containerName, const std::string& encKey);
};

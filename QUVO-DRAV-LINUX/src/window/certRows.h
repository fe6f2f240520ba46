// The certificate view's data: the named rows of one certificate, read
// through the library table, and the certificates of the inserted key.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <vector>

class loadMOTRU;

// One row of the view; m_pCert is meaningful on the hidden "hcx" row only.
struct _tabledata {
    QString m_strName;
    QString m_strValue;
    void* m_pCert = nullptr;
};
using CertRows = QList<_tabledata>;

namespace certview {

extern const char* const kHandleRow;    // "hcx"
extern const char* const kProviderRow;  // "UKEY"

// A text export read with a size query first and a buffer of the reported
// size; empty when the library gives none.
using TextExport = int (*)(void*, char**, int*);
QByteArray readText(TextExport fn, void* handle);
// An extension in text form (flag 0); empty when the certificate has none.
QByteArray readExtension(const loadMOTRU& api, void* cert, const char* oid);

// Rows 1 to 23 of one certificate, then the hidden row with its handle.
// notAfter, when given, receives the value of "证书过期时间".
CertRows certRows(const loadMOTRU& api, void* cert, QString* notAfter = nullptr);

// The value of the first row with that label, or an empty text.
QString rowValue(const CertRows& rows, const QString& label);
// The handle of the hidden row, or null.
void* rowHandle(const CertRows& rows);

// A collection of the library, freed when it goes out of scope; no table, no collection.
class Collection {
public:
    explicit Collection(const loadMOTRU* api);
    ~Collection();
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    void* handle() const { return m_handle; }
    // Sets the key-usage filter (MOTRU_KEYUSAGE_*), loads, returns the size.
    int load(int keyUsage) const;
    // A new certificate object for position i (the caller owns it), or null.
    void* at(int i) const;
    // The serial number of the only key inserted; empty when there is none,
    // several or it cannot be read, the library's code then in *code (-1
    // without a collection).
    QString onlyKeySerial(int* code = nullptr) const;

private:
    const loadMOTRU* m_api;
    void* m_handle = nullptr;
};

// Certificate objects of one read, freed together when a later read replaces them.
class CertificateSet {
public:
    CertificateSet() = default;
    explicit CertificateSet(const loadMOTRU* api) : m_api(api) {}
    ~CertificateSet();
    CertificateSet(const CertificateSet&) = delete;
    CertificateSet& operator=(const CertificateSet&) = delete;
    CertificateSet(CertificateSet&& other) noexcept;
    CertificateSet& operator=(CertificateSet&& other) noexcept;

    void adopt(void* cert);
    // Frees every object not in keep (those stay owned).
    void releaseExcept(const std::vector<void*>& keep);
    size_t size() const { return m_handles.size(); }

private:
    void releaseAll();
    const loadMOTRU* m_api = nullptr;
    std::vector<void*> m_handles;
};

// What one read of the key finds.
struct KeyCertificates {
    int result = -1;            // 0 both kinds, -1 no signature certificate, -2 no encryption certificate
    QList<CertRows> signCerts;  // one per signature certificate, in the collection's order
    QList<CertRows> encCerts;   // one per signature certificate (rows of its container's
                                // encryption certificate, or none); empty for -1 and -2
    CertRows lastSignRows;      // rows of the last signature certificate
    CertRows lastEncRows;       // rows of the last encryption certificate matched
    bool haveNotAfter = false;
    QString notAfter;        // notAfter of the last signature certificate
    CertificateSet handles;  // owns every handle in the rows
};

// Reads the signature certificates of the inserted key and pairs each with
// the encryption certificate of its container. api null: nothing found (-1).
KeyCertificates readKeyCertificates(const loadMOTRU* api);

// Whole days from now to notAfter ("yyyy-MM-dd hh:mm:ss", local time) as the
// difference of the two calendar dates; 0 when the text cannot be read.
int daysUntil(const QString& notAfter, const QDateTime& now = QDateTime::currentDateTime());
// EnableDelayDays as a base-10 number; 0 when empty or not a number.
int delayLimit(const QString& enableDelayDays);

}  // namespace certview

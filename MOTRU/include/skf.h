/*
 * Types, structures and entry points of the GM/T 0016 USB-key interface
 * (SKF), written from the published standard, plus the four vendor
 * private-key decryption entries some drivers add. Shared by the library,
 * which binds drivers by name, and by the virtual key, which implements them.
 */
#ifndef SKF_H
#define SKF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface's Windows-style integer names are pinned to fixed widths, so a structure or an
   out-parameter has the same size on 32-bit and 64-bit builds. The names also exist in the Windows
   SDK headers with other underlying types, ULONG being unsigned long there, so the two sets clash
   if one source file includes both. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* Four bytes wide, unlike the one-byte bool of common compilers. The pbDefaultPin output of
   SKF_GetPINInfo is written through a BOOL*, so it needs a real BOOL variable; the address of a
   bool cast to BOOL* would let the call write past it. */
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
/* Exactly 32 bits, where unsigned long takes 64 on 64-bit Linux. Lengths travel as ULONG*, so a
   caller with a size_t or unsigned long length must go through a ULONG variable instead of casting
   the pointer. */
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
/* Not const, even where an entry point just takes text in, as with szPIN or szAppName. Code that
   holds a const char* needs a cast or a writable copy to make the call. */
typedef char* LPSTR;
typedef void* HANDLE;
/* The three handle names below are the same void* type, so the compiler accepts a device handle
   where a container or application handle is wanted. Keeping them apart is up to the caller. */
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Guarded so that a header included earlier may supply its own TRUE and FALSE without a
   redefinition. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define DEVAPI

/* The two RSA limits count bytes: 256 bytes hold a modulus of up to 2048 bits. The ECC limits
   after them count bits and are divided by 8 where an array is declared. */
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
/* 512 bits make arrays of 64 bytes. An SM2 coordinate has 256 bits, so it fills 32 bytes and
   leaves the other half of the array as filler. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

#pragma pack(push, 1)

/* The structures from here to the matching pack(pop) have no padding, because they are exchanged
   in memory with separately built drivers. Moving one out of the packed region, or adding or
   reordering fields, changes offsets that a driver relies on. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* Packed, this takes 294 bytes. The text fields are fixed arrays, and the type itself does not
   promise a terminating zero, so a reader should bound each one by its own array size. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    /* Starts at offset 198 (2 + 64 + 64 + 32 + 32 + 2 + 2), which is not a multiple of 4. With
       default alignment the compiler would insert two bytes here and shift the rest of the
       structure. */
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    /* Counts bits, while the arrays are sized in bytes: a 1024-bit key has BitLen 1024 and uses
       128 of the 256 modulus bytes. */
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    /* The common exponent 65537 needs three bytes, so one of the four is a zero filler. */
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* Holds a complete private key in clear form, 1164 bytes when packed. A copy should be wiped after
   use. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    /* Each prime is half as long as the modulus, so this field and the four after it take 128
       bytes apiece for a 2048-bit key. */
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* The blob is 132 bytes: a 4-byte bit length and two 64-byte coordinates. It is also embedded
   whole in ENVELOPEDKEYBLOB, so a change of size here moves the fields behind it there. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* A variable-length record: a fixed head of 164 bytes (64 + 64 + 32 + 4) followed by the cipher
   bytes. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    /* Number of bytes that start at Cipher, not the size of the whole blob. SM2 ciphertext is as
       long as its plaintext, so a 16-byte session key gives 16 here. */
    ULONG CipherLen;
    /* Placeholder for the first cipher byte; the rest follow it in the same allocation. Room for n
       bytes is ECCCIPHERBLOB_HEAD + n, so 16 bytes need 180. A plain local ECCCIPHERBLOB is 165
       bytes and has room for one cipher byte, so a call that produces more would write past it. */
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* The head of an ECCCIPHERBLOB before its cipher bytes. */
#define ECCCIPHERBLOB_HEAD 164

/* The two halves of a signature sit in 64-byte arrays, 128 bytes in all. This is not the DER form
   found in certificates and PKCS#7 data, so a conversion is needed in either direction. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* SKF_EncryptInit and SKF_DecryptInit take this structure by value, whereas SKF_MacInit takes a
   pointer. For the by-value calls its 44-byte layout is part of the calling interface itself. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    /* Bytes of IV in use, at most MAX_IV_LEN. SM4 in CBC mode has a 16-byte block, so it uses 16
       of the 32. */
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* Carries an encryption key pair into a container through SKF_ImportECCKeyPair: the private key is
   encrypted under a symmetric key, and that symmetric key is itself encrypted in ECCCipherBlob. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    /* Must stay the last member, since its cipher bytes run past the end of the declared
       structure. They begin at offset 372 (12 + 64 + 132 + 164), so an envelope with a 16-byte
       wrapped key needs 388 bytes, not the 373 that sizeof gives. */
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    /* Both rights fields take the SECURE_ values defined below, the same ones that SKF_CreateFile
       receives. */
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* GM/T 0006 algorithm identifiers */
#define SGD_SM1_ECB 0x00000101
/* In the symmetric identifiers the low byte carries the mode as a single bit (01 ECB, 02 CBC, 04
   CFB, 08 OFB, 10 MAC) and the byte above it the cipher. SGD_SMS4_CBC, 0x402, is thus cipher 0x400
   with mode 0x02. */
#define SGD_SM1_CBC 0x00000102
#define SGD_SM1_CFB 0x00000104
#define SGD_SM1_OFB 0x00000108
#define SGD_SM1_MAC 0x00000110
#define SGD_SSF33_ECB 0x00000201
#define SGD_SSF33_CBC 0x00000202
#define SGD_SMS4_ECB 0x00000401
#define SGD_SMS4_CBC 0x00000402
#define SGD_SMS4_CFB 0x00000404
#define SGD_SMS4_OFB 0x00000408
#define SGD_SMS4_MAC 0x00000410
#define SGD_RSA 0x00010000
/* The three SM2 identifiers share the bit 0x00020000 and differ in one further bit, so a mask
   finds the family while an exact comparison finds the use. */
#define SGD_SM2_1 0x00020100
#define SGD_SM2_2 0x00020200
#define SGD_SM2_3 0x00020400
/* The hash identifiers reuse the low bits that mean a mode in the cipher identifiers: SGD_SHA1 is
   0x2, and so is the CBC bit. A value can therefore be read only in the context of its parameter,
   such as ulAlgID of SKF_DigestInit. */
#define SGD_SM3 0x00000001
#define SGD_SHA1 0x00000002
#define SGD_SHA256 0x00000004

/* PIN types */
#define ADMIN_TYPE 0
/* The administrator type is 0, so a ulPINType left at zero addresses the administrator PIN and its
   retry counter instead of the user's. */
#define USER_TYPE 1

/* container types */
#define CONTAINER_EMPTY 0
/* SKF_GetContainerType reports one of these values. It tells whether the RSA or the ECC calls, and
   which public key blob, fit the container. */
#define CONTAINER_RSA 1
#define CONTAINER_SM2 2

/* device states */
#define DEV_ABSENT_STATE 0x00000000
#define DEV_PRESENT_STATE 0x00000001
/* Nonzero although the device is not known to be present, so compare with DEV_PRESENT_STATE
   instead of testing the state for nonzero. */
#define DEV_UNKNOW_STATE 0x00000002

/* file rights */
#define SECURE_NEVER_ACCOUNT 0x00000000
/* The administrator and user rights are separate bits and can be combined: 0x01 | 0x10 = 0x11
   admits both. */
#define SECURE_ADM_ACCOUNT 0x00000001
#define SECURE_USER_ACCOUNT 0x00000010
/* Contains the administrator and user bits as well, so a mask test for either of them also
   succeeds on this value. */
#define SECURE_ANYONE_ACCOUNT 0x000000FF

/* status codes */
#define SAR_OK 0x00000000
/* The failure codes count up from 0x0A000001 and stay positive in a signed 32-bit integer:
   SAR_PIN_INCORRECT is 167772196. A test for a negative result would miss them; compare with
   SAR_OK. */
#define SAR_FAIL 0x0A000001
#define SAR_UNKNOWNERR 0x0A000002
#define SAR_NOTSUPPORTYETERR 0x0A000003
#define SAR_FILEERR 0x0A000004
#define SAR_INVALIDHANDLEERR 0x0A000005
#define SAR_INVALIDPARAMERR 0x0A000006
#define SAR_READFILEERR 0x0A000007
#define SAR_WRITEFILEERR 0x0A000008
#define SAR_NAMELENERR 0x0A000009
#define SAR_KEYUSAGEERR 0x0A00000A
#define SAR_MODULUSLENERR 0x0A00000B
#define SAR_NOTINITIALIZEERR 0x0A00000C
#define SAR_OBJERR 0x0A00000D
#define SAR_MEMORYERR 0x0A00000E
#define SAR_TIMEOUTERR 0x0A00000F
#define SAR_INDATALENERR 0x0A000010
#define SAR_INDATAERR 0x0A000011
#define SAR_GENRANDERR 0x0A000012
#define SAR_HASHOBJERR 0x0A000013
#define SAR_HASHERR 0x0A000014
#define SAR_GENRSAKEYERR 0x0A000015
#define SAR_RSAMODULUSLENERR 0x0A000016
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017
#define SAR_RSAENCERR 0x0A000018
#define SAR_RSADECERR 0x0A000019
#define SAR_HASHNOTEQUALERR 0x0A00001A
#define SAR_KEYNOTFOUNDERR 0x0A00001B
#define SAR_CERTNOTFOUNDERR 0x0A00001C
#define SAR_NOTEXPORTERR 0x0A00001D
#define SAR_DECRYPTPADERR 0x0A00001E
#define SAR_MACLENERR 0x0A00001F
/* Belongs to the calls that take a buffer with an in/out length. The length must be set to the
   buffer's capacity before each call, because the call overwrites it. */
#define SAR_BUFFER_TOO_SMALL 0x0A000020
#define SAR_KEYINFOTYPEERR 0x0A000021
#define SAR_NOT_EVENTERR 0x0A000022
#define SAR_DEVICE_REMOVED 0x0A000023
#define SAR_PIN_INCORRECT 0x0A000024
/* Differs from SAR_PIN_INCORRECT in that another attempt with the right PIN no longer helps;
   SKF_UnblockPIN, which takes the administrator PIN, sets a new user PIN. */
#define SAR_PIN_LOCKED 0x0A000025
#define SAR_PIN_INVALID 0x0A000026
#define SAR_PIN_LEN_RANGE 0x0A000027
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029
#define SAR_USER_TYPE_INVALID 0x0A00002A
#define SAR_APPLICATION_NAME_INVALID 0x0A00002B
#define SAR_APPLICATION_EXISTS 0x0A00002C
#define SAR_USER_NOT_LOGGED_IN 0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
#define SAR_FILE_ALREADY_EXIST 0x0A00002F
#define SAR_NO_ROOM 0x0A000030
#define SAR_FILE_NOT_EXIST 0x0A000031
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032

/*
 * The 78 standard entry points in the standard's order:
 * X(slot, name, (parameter list))
 */
/* clang-format off */
#define SKF_STANDARD_ENTRIES(X) \
    X(0, SKF_WaitForDevEvent, (LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)) \
    X(1, SKF_CancelWaitForDevEvent, (void)) \
    X(2, SKF_EnumDev, (BOOL bPresent, LPSTR szNameList, ULONG* pulSize)) \
    X(3, SKF_ConnectDev, (LPSTR szName, DEVHANDLE* phDev)) \
    X(4, SKF_DisConnectDev, (DEVHANDLE hDev)) \
    X(5, SKF_GetDevState, (LPSTR szDevName, ULONG* pulDevState)) \
    X(6, SKF_SetLabel, (DEVHANDLE hDev, LPSTR szLabel)) \
    X(7, SKF_GetDevInfo, (DEVHANDLE hDev, DEVINFO* pDevInfo)) \
    X(8, SKF_LockDev, (DEVHANDLE hDev, ULONG ulTimeOut)) \
    X(9, SKF_UnlockDev, (DEVHANDLE hDev)) \
    X(10, SKF_Transmit, (DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen)) \
    X(11, SKF_ChangeDevAuthKey, (DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen)) \
    X(12, SKF_DevAuth, (DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen)) \
    X(13, SKF_ChangePIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG* pulRetryCount)) \
    X(14, SKF_GetPINInfo, (HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)) \
    X(15, SKF_VerifyPIN, (HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)) \
    X(16, SKF_UnblockPIN, (HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount)) \
    X(17, SKF_ClearSecureState, (HAPPLICATION hApplication)) \
    X(18, SKF_CreateApplication, (DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION* phApplication)) \
    X(19, SKF_EnumApplication, (DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)) \
    X(20, SKF_DeleteApplication, (DEVHANDLE hDev, LPSTR szAppName)) \
    X(21, SKF_OpenApplication, (DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)) \
    X(22, SKF_CloseApplication, (HAPPLICATION hApplication)) \
    X(23, SKF_CreateFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights)) \
    X(24, SKF_DeleteFile, (HAPPLICATION hApplication, LPSTR szFileName)) \
    X(25, SKF_EnumFiles, (HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)) \
    X(26, SKF_GetFileInfo, (HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)) \
    X(27, SKF_ReadFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen)) \
    X(28, SKF_WriteFile, (HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize)) \
    X(29, SKF_CreateContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)) \
    X(30, SKF_DeleteContainer, (HAPPLICATION hApplication, LPSTR szContainerName)) \
    X(31, SKF_OpenContainer, (HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)) \
    X(32, SKF_CloseContainer, (HCONTAINER hContainer)) \
    X(33, SKF_EnumContainer, (HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)) \
    X(34, SKF_GetContainerType, (HCONTAINER hContainer, ULONG* pulContainerType)) \
    X(35, SKF_ImportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen)) \
    X(36, SKF_ExportCertificate, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen)) \
    X(37, SKF_GenRandom, (DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)) \
    X(38, SKF_GenExtRSAKey, (DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob)) \
    X(39, SKF_GenRSAKeyPair, (HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob)) \
    X(40, SKF_ImportRSAKeyPair, (HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen)) \
    X(41, SKF_RSASignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen)) \
    X(42, SKF_RSAVerify, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen)) \
    X(43, SKF_RSAExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey)) \
    X(44, SKF_ExtRSAPubKeyOperation, (DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)) \
    X(45, SKF_ExtRSAPriKeyOperation, (DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen)) \
    X(46, SKF_GenECCKeyPair, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob)) \
    X(47, SKF_ImportECCKeyPair, (HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob)) \
    X(48, SKF_ECCSignData, (HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(49, SKF_ECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(50, SKF_ECCExportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData, HANDLE* phSessionKey)) \
    X(51, SKF_ExtECCEncrypt, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText, ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText)) \
    X(52, SKF_ExtECCDecrypt, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen)) \
    X(53, SKF_ExtECCSign, (DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(54, SKF_ExtECCVerify, (DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature)) \
    X(55, SKF_GenerateAgreementDataWithECC, (HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phAgreementHandle)) \
    X(56, SKF_GenerateAgreementDataAndKeyWithECC, (HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle)) \
    X(57, SKF_GenerateKeyWithECC, (HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen, HANDLE* phKeyHandle)) \
    X(58, SKF_ExportPublicKey, (HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen)) \
    X(59, SKF_ImportSessionKey, (HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey)) \
    X(60, SKF_SetSymmKey, (DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey)) \
    X(61, SKF_EncryptInit, (HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)) \
    X(62, SKF_Encrypt, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)) \
    X(63, SKF_EncryptUpdate, (HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen)) \
    X(64, SKF_EncryptFinal, (HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen)) \
    X(65, SKF_DecryptInit, (HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)) \
    X(66, SKF_Decrypt, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)) \
    X(67, SKF_DecryptUpdate, (HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen)) \
    X(68, SKF_DecryptFinal, (HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen)) \
    X(69, SKF_DigestInit, (DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbID, ULONG ulIDLen, HANDLE* phHash)) \
    X(70, SKF_Digest, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen)) \
    X(71, SKF_DigestUpdate, (HANDLE hHash, BYTE* pbData, ULONG ulDataLen)) \
    X(72, SKF_DigestFinal, (HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen)) \
    X(73, SKF_MacInit, (HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac)) \
    X(74, SKF_Mac, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen)) \
    X(75, SKF_MacUpdate, (HANDLE hMac, BYTE* pbData, ULONG ulDataLen)) \
    X(76, SKF_MacFinal, (HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen)) \
    X(77, SKF_CloseHandle, (HANDLE hHandle))
/* clang-format on */

/* Function pointer types: PFN_SKF_EnumDev and so on. */
#define SKF_DECLARE_PFN(slot, name, params) typedef ULONG(DEVAPI* PFN_##name) params;
/* Each table row becomes one typedef; slot 2 gives typedef ULONG(* PFN_SKF_EnumDev)(BOOL bPresent,
   LPSTR szNameList, ULONG* pulSize). The parameter list is a single macro argument because it is
   wrapped in parentheses. DEVAPI is empty, so the platform's default calling convention applies. */
SKF_STANDARD_ENTRIES(SKF_DECLARE_PFN)
#undef SKF_DECLARE_PFN

/* Vendor private-key decryption entries. */
typedef ULONG(DEVAPI* PFN_SKF_RSAPrvKeyDecrypt)(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                                ULONG* pulOutLen);
/* The SM2 counterpart of the RSA entries: it takes a structured cipher blob in place of a byte
   pointer and length, so the blob's own CipherLen has to be right. */
typedef ULONG(DEVAPI* PFN_SKF_PrvKeyDecrypt)(HCONTAINER hContainer, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut,
                                             ULONG* pulOutLen);
/* Has a trailing mode argument that the other vendor types lack, so an entry point with this
   signature must not be called through one of them. */
typedef ULONG(DEVAPI* PFN_SKFEX_RSADecrypt)(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                            ULONG* pulOutLen, int mode);
/* Identical in signature to PFN_SKF_RSAPrvKeyDecrypt. The compiler will not notice if the two are
   swapped. */
typedef ULONG(DEVAPI* PFN_SKF_RSADecrypt_S)(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                                            ULONG* pulOutLen);

/* Prototypes, for a driver that implements them. */
#define SKF_DECLARE_PROTO(slot, name, params) ULONG DEVAPI name params;
/* The prototypes come from the same table as the pointer types, so editing a row changes both
   together. Being inside extern "C", they keep unmangled symbol names, which binding by name
   depends on. */
SKF_STANDARD_ENTRIES(SKF_DECLARE_PROTO)
#undef SKF_DECLARE_PROTO
ULONG DEVAPI SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut,
                               ULONG* pulOutLen);
/* Shares its parameter list with SKF_PrvKeyDecrypt, so PFN_SKF_PrvKeyDecrypt can hold the address
   of either one. */
ULONG DEVAPI SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut,
                              ULONG* pulOutLen);
ULONG DEVAPI SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen,
                              int mode);
/* Takes the mode argument like SKFEX_RSADecrypt and fits that pointer type; SKF_RSADecrypt_S below
   does not take it, despite the similar name. */
ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, int mode);
ULONG DEVAPI SKF_RSADecrypt_S(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen);

/*
 * One provider's bound entry points: members GM_<name without SKF_> for the
 * 78 standard entries, then the four vendor entries (slots 78 to 81).
 */
#define SKF_DECLARE_MEMBER(slot, name, params) PFN_##name GM_##name;
/* Holds 82 function pointers in slot order, so slot n lies n pointer sizes from the start: slot 33
   is at byte 264 on a 64-bit build. It stands outside the packed region and has natural alignment.
   A row inserted into the table shifts the members after it, including the vendor slots 78 to 81. */
typedef struct gm_func_t {
    /* The paste keeps the whole row name, so slot 2 declares PFN_SKF_EnumDev GM_SKF_EnumDev. The
       vendor members below are written by hand and carry no SKF_ in their names. */
    SKF_STANDARD_ENTRIES(SKF_DECLARE_MEMBER)
    PFN_SKF_RSAPrvKeyDecrypt GM_RSAPrvKeyDecrypt; /* 78 */
    PFN_SKF_PrvKeyDecrypt GM_PrvKeyDecrypt;       /* 79 */
    /* The member name differs from the entry name in its type, so a search for SKFEX_RSADecrypt
       finds the type but not the calls made through this pointer. */
    PFN_SKFEX_RSADecrypt GM_RSAPriKeyDecryptEx;   /* 80 */
    PFN_SKF_RSADecrypt_S GM_RSADecrypt_S;         /* 81 */
} gm_func_t;
#undef SKF_DECLARE_MEMBER

#ifdef __cplusplus
}
#endif

#endif /* SKF_H */

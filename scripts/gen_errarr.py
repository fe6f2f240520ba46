#!/usr/bin/env python3
"""Writes the library's error codes from one list:
  ErrorTable.inc  the rows of errArr, GBK messages as C escapes (the UTF-8 text
                  in a comment beside each);
  MOTRUCodes.h    the public header of the codes callers compare with: every
                  code by its name (the rows' codes and those that some
                  operations record without a row of their own), the size of
                  the PIN buffer and the key-usage filter values.

  gen_errarr.py [TABLE_INC [CODES_H]]
      (default: MOTRU/src/util/ErrorTable.inc and MOTRU/include/MOTRUCodes.h)"""
import sys

COLL = [
    (0, "NOERROR", "无错误"), (1, "OPENSYSSTORE", "打开系统证书存储区失败"), (2, "OUTOFRANGE", "超过范围"),
    (3, "CREATEINSTANCE", "创建实例对象失败"), (4, "QUERYINTERFACE", "查询接口失败"),
    (5, "NOTANYCERTS", "无任何可用证书"), (6, "OPENMEMSTORE", "打开内存证书存储区失败"),
    (7, "SELECTCERT", "选择证书失败"), (8, "BASE64DECODE", "BASE64解码失败"), (9, "CREATECERT", "创建证书失败"),
    (10, "INVALIDVARTYPE", "无效的可变类型"), (11, "FILESELECT", "打开文件选择失败"),
    (12, "ENUMCSP", "枚举CSP失败"), (13, "EMPTYMEMSTORE", "内存证书存储区为空"),
    (14, "DUPLICATECERT", "复制证书失败"), (15, "UNSUPPORTCI", "不支持的CI"),
    (16, "ADDTOMEMSTORE", "添加证书到内存存储区失败"), (17, "HEXDECODE", "HEX解码失败"),
    (18, "FINDNOCERT", "未找到证书"), (19, "UNSUPPORTFUNC", "不支持的方法"),
    (20, "NOTANYDEVICE", "没有任何可用设备"), (21, "NOTSINGLEDEVICE", "设备数量不唯一"),
    (22, "NOKEYSN", "设备信息中找不到设备号"), (23, "CONNECTDEV", "无法连接设备"),
    (24, "GETDEVINFO", "获取设备信息失败"), (25, "UNSUPPORTDEVICE", "不支持的设备"),
    (26, "NOSKFIMAGEPATH", "找不到SKF库路径"), (27, "NOVALIDCSP", "未发现有效的CSP"),
    (28, "LOADSKFLIB", "加载SKF库失败"), (29, "ENUMDEVFUNC", "不存在枚举设备函数"),
    (30, "ENUMDEV", "枚举设备失败"), (31, "OPENAPP", "打开应用失败"), (32, "VERIFYPIN", "校验PIN失败"),
    (33, "CREATEGUID", "创建GUID失败"), (34, "TRANSFORM", "数据转换失败"),
    (35, "CREATECONTAINER", "创建容器失败"), (36, "GENKEYPAIR", "产生签名密钥对失败"),
    (37, "ALLOCATE", "申请内存空间失败"), (38, "UNSUPPORTALG", "不支持的算法"),
    (39, "BASE64ENCODE", "BASE64编码失败"), (40, "OPENCONTAINER", "打开容器失败"),
    (41, "RSADECRYPT", "RSA私钥解密失败"), (42, "NOFUNCRSADECRYPTS", "无RSA签名私钥解密函数"),
    (43, "RC4DECRYPT", "RC4对称解密失败"), (44, "SM4ENCRYPT", "SM4对称加密失败"),
    (45, "IMPORTKEYPAIR", "导入加密密钥对失败"), (46, "NOSIGNP7B", "无签名P7B"), (47, "NOTRANP7B", "无加密P7B"),
    (48, "IMPORTCERT", "导入证书失败"), (49, "INVALIDCERTINP7B", "P7B中无有效证书"),
    (50, "DELETEDEVSTRUCT", "删除应用或容器失败"), (51, "VERIFYADMINPIN", "校验管理员PIN失败"),
    (52, "CREATESEAL", "创建印章失败"), (53, "WRITESEAL", "写入印章失败"),
    (54, "CREATESEALLIST", "创建印章列表失败"), (55, "WRITESEALLIST", "写入印章列表失败"),
    (56, "INVALIDAUTHSEAL", "无效的授权印章"), (57, "INVALIDKEYPAIR", "无效的密钥对"),
    (58, "INVALIDFLAG", "无效的标志位"), (59, "NOSIGNANDTRANCERT", "无签名和加密证书"),
    (60, "SOFTSM2DECRYPTFAIL", "SM2非对称解密失败"), (61, "IMPORTKEY", "导入密钥失败"),
    (62, "DECRYPTINIT", "解密初始化失败"), (63, "SM1DECRYPT", "SM1解密失败"),
    (64, "UNBLOCKPIN", "使用管理员PIN解锁用户PIN失败"), (69, "CHANGEPIN", "修改用户PIN失败"),
]

CERT = [
    (0, "NOERROR", "无错误"), (66, "OPENSYSSTORE", "打开系统证书存储区失败"), (67, "OUTOFRANGE", "超过范围"),
    (68, "CREATEINSTANCE", "创建实例对象失败"), (69, "QUERYINTERFACE", "查询接口失败"),
    (70, "NOTANYCERTS", "无任何可用证书"), (71, "OPENMEMSTORE", "打开内存证书存储区失败"),
    (72, "SELECTCERT", "选择证书失败"), (73, "BASE64DECODE", "BASE64解码失败"), (74, "CREATECERT", "创建证书失败"),
    (75, "INVALIDVARTYPE", "无效的可变类型"), (76, "FILESELECT", "打开文件选择失败"), (77, "ENUMCSP", "枚举CSP失败"),
    (78, "CONNECTDEV", "连接设备失败"), (79, "OPENAPPLICATION", "打开应用失败"), (80, "OPENCONTAINER", "打开容器失败"),
    (81, "VERIFYPIN", "校验PIN失败"), (82, "EXPORTPUBLICKEY", "导出公钥失败"), (83, "DIGESTINIT", "摘要初始化失败"),
    (84, "DIGEST", "摘要失败"), (85, "ECCSIGN", "ECC签名失败"), (86, "BASE64ENCODE", "BASE64编码失败"),
    (87, "RSASIGN", "RSA签名失败"), (88, "UNSUPPORTINTERFACE", "不支持的实现方式"),
    (89, "UNSUPPORTALGID", "不支持的算法标识"), (90, "INVALIDMSCSP", "无效的CSP"),
    (91, "GETUSERKEY", "获取用户密钥失败"), (92, "EXPORTKEY", "导出密钥失败"), (93, "IMPORTKEY", "导入密钥失败"),
    (94, "VERIFY", "验签失败"), (95, "INVALIDHASHLEN", "无效的摘要长度"), (96, "BUILDPKCS7", "PKCS7组包失败"),
    (97, "INVALIDPKCS7", "无效的PKCS7封包"), (98, "NOPLAINTEXT", "没有发现原文"), (99, "UNSUPPORTFUNC", "不支持的方法"),
    (100, "PUBLICKEYENCRYPT", "公钥加密失败"), (101, "ENCRYPT", "加密失败"), (102, "DECRYPT", "解密失败"),
    (103, "GENERATEIV", "生成向量失败"), (104, "AES256ENCRYPT", "AES256加密失败"),
    (105, "ENVELOP", "数字信封加密失败"), (106, "UNENVELOP", "数字信封解密失败"),
    (107, "INVALIDCERTKEYBITS", "无效的证书密钥长度"), (108, "READFROMFILE", "读取文件失败"),
    (109, "IMPORTPUBKEY", "导入公钥失败"), (110, "SM2CIPHERENCODE", "SM2密文编码失败"),
    (111, "SM2CIPHERDECODE", "SM2会话秘钥解包失败"), (112, "RSADECRYPT", "RSA解密失败"),
    (113, "ECCDECRYPT", "ECC解密失败"), (114, "ENCRYPTMESSAGE", "加密消息失败"),
    (115, "DECRYPTMESSAGE", "解密消息失败"), (116, "AES256DECRYPT", "AES256解密失败"),
    (117, "3DESENCRYPT", "3DES加密失败"), (118, "3DESDECRYPT", "3DES解密失败"),
    (119, "SM1ENCRYPT", "SM1加密失败"), (120, "SM1DECRYPT", "SM1解密失败"), (121, "SM4ENCRYPT", "SM4加密失败"),
    (122, "SM4DECRYPT", "SM4解密失败"), (123, "ENCRYPTINIT", "加密初始化失败"), (124, "DECRYPTINIT", "解密初始化失败"),
    (125, "FILEFORSAVE", "保存文件打开失败"), (126, "NOOIDVAL", "找不到OID对应的值"), (127, "HEXENCODE", "HEX编码失败"),
    (128, "GETSUBJECT", "取证书主题失败"), (129, "GETTHUMB", "取证书指纹失败"), (130, "GETCN", "取证书通用名失败"),
    (131, "GETISSUER", "取证书颁发者失败"), (132, "GETISSUERUNIQUEID", "取证书颁发者UID失败"),
    (133, "GETSUBJECTUNIQUEID", "取证书UID失败"), (134, "GETKEYUSAGE", "取证书用法失败"),
]

# Codes recorded without a row of the table; their messages live in Errors.cpp.
COLL_EXTRA = [
    (65, "DEVAUTHRANDOM"), (66, "DEVAUTHSETKEY"), (67, "DEVAUTHENCRYPTINIT"), (68, "DEVAUTHENCRYPT"),
]
CERT_EXTRA = [(135, "GETDEVINFO"), (136, "NOKEYSN")]

COLL_PREFIX = "ERR_CERTIFICATECOLLECTIONX_"
CERT_PREFIX = "ERR_CERTIFICATEX_"


def esc(s):
    return "".join("\\x%02X" % b for b in s.encode("gbk"))


def table():
    out = ["/* Generated by scripts/gen_errarr.py: rows of errArr, messages GBK-encoded. */"]
    for code, name, text in COLL:
        out.append('{%d, "%s%s", "%s"}, /* 证书集:%s */' % (code, COLL_PREFIX, name, esc("证书集:" + text), text))
    for code, name, text in CERT:
        out.append('{%d, "%s%s", "%s"}, /* 证书:%s */' % (code, CERT_PREFIX, name, esc("证书:" + text), text))
    return out


def enum(type_name, prefix, rows, extra):
    codes = sorted([(code, name, False) for code, name, _ in rows] + [(code, name, True) for code, name in extra])
    out = ["enum %s {" % type_name]
    for code, name, no_row in codes:
        if no_row:
            out.append("    /* no row */")
        out.append("    %s%s = %d," % (prefix, name, code))
    out.append("};")
    return out


def codes():
    out = ["/*",
           " * Generated by scripts/gen_errarr.py. The codes of libMOTRU by the names of",
           " * errArr, as get_LastError and the status exports give them, and the values",
           " * callers pass: the PIN buffer's size and the key-usage filter bits.",
           " */",
           "#ifndef MOTRU_CODES_H",
           "#define MOTRU_CODES_H",
           "",
           "/* Bytes of the PIN buffer a PIN callback fills, terminating zero included. */",
           "#define MOTRU_PIN_BUFFER_SIZE 260",
           "",
           "/* Key-usage filter (CertificateCollectionX_set_CF_KeyUsage): the bits of the",
           "   certificates to list. */",
           "#define MOTRU_KEYUSAGE_ENCRYPTION 16",
           "#define MOTRU_KEYUSAGE_SIGNATURE 32",
           ""]
    out += enum("CollectionErrorCode", COLL_PREFIX, COLL, COLL_EXTRA)
    out.append("")
    out += enum("CertificateErrorCode", CERT_PREFIX, CERT, CERT_EXTRA)
    out += ["", "#endif /* MOTRU_CODES_H */"]
    return out


def write(path, lines):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    assert len(COLL) == 66 and len(CERT) == 70
    names = [n for _, n, _ in COLL] + [n for _, n in COLL_EXTRA]
    assert len(set(names)) == len(names)
    names = [n for _, n, _ in CERT] + [n for _, n in CERT_EXTRA]
    assert len(set(names)) == len(names)
    write(sys.argv[1] if len(sys.argv) > 1 else "MOTRU/src/util/ErrorTable.inc", table())
    write(sys.argv[2] if len(sys.argv) > 2 else "MOTRU/include/MOTRUCodes.h", codes())


if __name__ == "__main__":
    main()

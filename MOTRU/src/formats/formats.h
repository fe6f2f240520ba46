// SM2 formats, software SM2 and SM3, PKCS#7 builders and seal types.
#pragma once

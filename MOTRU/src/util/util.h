// Encodings, DER walking, time, algorithm tables and ciphers.
#pragma once

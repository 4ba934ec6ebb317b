// Public keys read from the bytes of a PEM or DER file: an RSA vendor key
// made into the key text the vendor key table takes, an Ed25519 strong key
// made into its 32 bytes. A device reads its keys without a crypto library of
// its own, so this parser is strict: whatever it cannot read exactly it
// refuses, naming what is wrong.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/dkmgt_crypto_internal.h"
#include "dkmgt_catalog.h"

namespace dkmgt {
namespace {

// ---- DER: definite lengths, minimal encodings, every read bounds-checked ----

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagNull = 0x05;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;

struct Span {
    const uint8_t *data = nullptr;
    uint64_t len = 0;
};

struct Tlv {
    uint8_t tag = 0;
    Span value;
};

// Reads one element from the front of *in. False for a high tag number, an
// indefinite or non-minimal length, or a length past the end.
bool der_next(Span *in, Tlv *out) {
    if (in->len < 2) return false;
    const uint8_t tag = in->data[0];
    if ((tag & 0x1F) == 0x1F) return false;
    uint64_t len = in->data[1];
    uint64_t header = 2;
    if (len & 0x80) {
        const uint64_t n = len & 0x7F;
        // 0x80 is the indefinite form; four length bytes reach 4 GiB, plenty.
        if (n == 0 || n > 4 || in->len < 2 + n) return false;
        len = 0;
        for (uint64_t i = 0; i < n; ++i) len = (len << 8) | in->data[2 + i];
        // Minimal: no leading zero byte, and the short form where it fits.
        if (in->data[2] == 0 || len < 0x80) return false;
        header += n;
    }
    if (len > in->len - header) return false;
    out->tag = tag;
    out->value = {in->data + header, len};
    in->data += header + len;
    in->len -= header + len;
    return true;
}

// The children of a constructed value, at most max of them; false when one
// is malformed or there are more.
bool der_children(Span value, Tlv *children, size_t max, size_t *count) {
    *count = 0;
    while (value.len > 0) {
        if (*count == max) return false;
        if (!der_next(&value, &children[*count])) return false;
        ++*count;
    }
    return true;
}

// ---- What went wrong, for the record and the reason ----

class Outcome {
public:
    explicit Outcome(dkmgt_key_file *key) : key_(key) {}

    // Refuses with problem, its reason and a sentence; always false.
    bool refuse(int32_t problem, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
        va_list ap;
        va_start(ap, fmt);
        const Refusal r = refusal_v(-1, reason_of(problem), fmt, ap);
        va_end(ap);
        key_->problem = problem;
        r.copy_message(key_->message, sizeof key_->message);
        refusal_record(r);
        return false;
    }

    dkmgt_key_file *key() const { return key_; }

private:
    static int32_t reason_of(int32_t problem) {
        switch (problem) {
            case DKMGT_KEY_FILE_EXPONENT_EVEN:
                return DKMGT_REASON_KEY_EXPONENT_EVEN;
            case DKMGT_KEY_FILE_EXPONENT_BELOW_3:
                return DKMGT_REASON_KEY_EXPONENT_BELOW_3;
            case DKMGT_KEY_FILE_MODULUS_NOT_1024_BITS:
                return DKMGT_REASON_KEY_MODULUS_NOT_1024_BITS;
            default:
                return DKMGT_REASON_KEY_TEXT_UNUSABLE;
        }
    }

    dkmgt_key_file *key_;
};

enum class Want { kRsa, kEd25519 };

const char *private_hint(Want want) {
    return want == Want::kRsa ? DKMGT_MSG_KEY_PRIVATE_GIVE_PUBLIC_OR_TEXT
                              : DKMGT_MSG_KEY_PRIVATE_GIVE_PUBLIC;
}

// ---- Algorithm identifiers ----

constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidEd25519[] = {0x2B, 0x65, 0x70};

bool same(Span s, const uint8_t *bytes, size_t n) {
    return s.len == n && std::memcmp(s.data, bytes, n) == 0;
}

// The dotted form of an OID's contents, for a message ("?" when malformed).
void oid_text(Span oid, char *out, size_t out_size) {
    out[0] = '\0';
    if (oid.len == 0 || (oid.data[oid.len - 1] & 0x80)) {
        std::snprintf(out, out_size, "?");
        return;
    }
    size_t used = 0;
    uint64_t value = 0;
    bool first = true;
    for (uint64_t i = 0; i < oid.len && used < out_size; ++i) {
        if (value > (UINT64_MAX >> 7)) {
            std::snprintf(out, out_size, "?");
            return;
        }
        value = (value << 7) | (oid.data[i] & 0x7F);
        if (oid.data[i] & 0x80) continue;
        int n;
        if (first) {
            const uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
            n = std::snprintf(out + used, out_size - used, "%llu.%llu",
                              static_cast<unsigned long long>(top),
                              static_cast<unsigned long long>(value - 40 * top));
            first = false;
        } else {
            n = std::snprintf(out + used, out_size - used, ".%llu",
                              static_cast<unsigned long long>(value));
        }
        if (n < 0) return;
        used += size_t(n);
        value = 0;
    }
}

const char *algorithm_name(Span oid) {
    static const struct {
        const char *name;
        std::basic_string_view<uint8_t> oid;
    } kKnown[] = {
        {"RSA", {kOidRsaEncryption, sizeof kOidRsaEncryption}},
        {"Ed25519", {kOidEd25519, sizeof kOidEd25519}},
    };
    for (const auto &k : kKnown)
        if (same(oid, k.oid.data(), k.oid.size())) return k.name;
    static const uint8_t kX25519[] = {0x2B, 0x65, 0x6E}, kEd448[] = {0x2B, 0x65, 0x71};
    static const uint8_t kEc[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
    static const uint8_t kRsaPss[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
    if (same(oid, kX25519, sizeof kX25519)) return "X25519";
    if (same(oid, kEd448, sizeof kEd448)) return "Ed448";
    if (same(oid, kEc, sizeof kEc)) return "EC";
    if (same(oid, kRsaPss, sizeof kRsaPss)) return "RSA-PSS";
    return nullptr;
}

// ---- The key structures ----

// What the DER bytes hold, once their outer shape is known.
enum class Shape { kSpki, kRsaPublic, kPrivate, kUnknown };

// Classifies a whole DER value by its outer SEQUENCE's children; false (with
// the refusal) when the bytes are not one well-formed element.
bool der_shape(Span der, Outcome *o, Tlv (&children)[12], size_t *count, Shape *shape) {
    Tlv outer;
    if (!der_next(&der, &outer)) return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_NOT_DER);
    if (der.len != 0)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_BYTES_AFTER_DER,
                         static_cast<unsigned long long>(der.len));
    if (outer.tag != kTagSequence)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_DER_NOT_SEQUENCE);
    if (!der_children(outer.value, children, 12, count))
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_DER_SEQUENCE_MALFORMED);
    const size_t n = *count;
    const auto tag = [&](size_t i) { return i < n ? children[i].tag : uint8_t(0); };
    if (n == 2 && tag(0) == kTagSequence && tag(1) == kTagBitString)
        *shape = Shape::kSpki;
    else if (n == 2 && tag(0) == kTagInteger && tag(1) == kTagInteger)
        *shape = Shape::kRsaPublic;
    // PKCS#8 (version, algorithm, key), PKCS#1 and SEC 1 private keys
    // (version first, then more than two fields), encrypted PKCS#8.
    else if ((n > 2 && tag(0) == kTagInteger) ||
             (n == 2 && tag(0) == kTagSequence && tag(1) == kTagOctetString))
        *shape = Shape::kPrivate;
    else
        *shape = Shape::kUnknown;
    return true;
}

// A DER INTEGER as a positive magnitude without leading zeros.
bool positive_integer(const Tlv &t, const char *what, Outcome *o, Span *magnitude) {
    Span v = t.value;
    if (v.len == 0) return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_EMPTY_INTEGER, what);
    if (v.len > 1 &&
        ((v.data[0] == 0x00 && !(v.data[1] & 0x80)) || (v.data[0] == 0xFF && (v.data[1] & 0x80))))
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_INTEGER_NOT_MINIMAL, what);
    if (v.data[0] & 0x80)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_INTEGER_NEGATIVE, what);
    while (v.len > 0 && v.data[0] == 0) ++v.data, --v.len;
    *magnitude = v;
    return true;
}

uint32_t bit_count(Span magnitude) {
    if (magnitude.len == 0) return 0;
    uint32_t bits = uint32_t(magnitude.len - 1) * 8;
    for (uint8_t top = magnitude.data[0]; top != 0; top >>= 1) ++bits;
    return bits;
}

void store_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void base64(const uint8_t *data, size_t len, char *out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        const uint32_t b0 = data[i], b1 = i + 1 < len ? data[i + 1] : 0,
                       b2 = i + 2 < len ? data[i + 2] : 0;
        const uint32_t w = (b0 << 16) | (b1 << 8) | b2;
        out[o++] = kAlphabet[(w >> 18) & 63];
        out[o++] = kAlphabet[(w >> 12) & 63];
        out[o++] = i + 1 < len ? kAlphabet[(w >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kAlphabet[w & 63] : '=';
    }
    out[o] = '\0';
}

constexpr uint32_t kModulusBits = 1024;

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, its
// two INTEGERs given: the vendor key table's rules, then the key text.
bool rsa_key_text(const Tlv &n_tlv, const Tlv &e_tlv, Outcome *o) {
    dkmgt_key_file *key = o->key();
    Span n, e;
    if (!positive_integer(n_tlv, "modulus", o, &n) ||
        !positive_integer(e_tlv, "public exponent", o, &e))
        return false;
    key->modulus_bits = bit_count(n);
    // The key text holds the exponent in 32 bits.
    if (e.len > 4)
        return o->refuse(DKMGT_KEY_FILE_EXPONENT_TOO_WIDE, DKMGT_MSG_KEY_EXPONENT_TOO_WIDE,
                         bit_count(e));
    uint32_t exponent = 0;
    for (uint64_t i = 0; i < e.len; ++i) exponent = (exponent << 8) | e.data[i];
    key->exponent = exponent;
    // The table's rules, in its order (dkmgt_vendor_key_set).
    if (exponent % 2 == 0)
        return o->refuse(DKMGT_KEY_FILE_EXPONENT_EVEN, DKMGT_MSG_KEY_EXPONENT_EVEN, exponent);
    if (exponent < 3)
        return o->refuse(DKMGT_KEY_FILE_EXPONENT_BELOW_3, DKMGT_MSG_KEY_EXPONENT_BELOW_3, exponent);
    if (key->modulus_bits != kModulusBits)
        return o->refuse(DKMGT_KEY_FILE_MODULUS_NOT_1024_BITS, DKMGT_MSG_KEY_MODULUS_NOT_1024,
                         key->modulus_bits);
    // The public-key blob: type, version, reserved, algorithm, "RSA1", bit
    // length, exponent, then the modulus least significant byte first.
    uint8_t blob[20 + kModulusBits / 8] = {0x06, 0x02, 0x00, 0x00};
    store_le32(blob + 4, 0x0000A400);
    std::memcpy(blob + 8, "RSA1", 4);
    store_le32(blob + 12, kModulusBits);
    store_le32(blob + 16, exponent);
    for (uint64_t i = 0; i < n.len; ++i) blob[20 + i] = n.data[n.len - 1 - i];
    static_assert(4 * ((sizeof blob + 2) / 3) < sizeof key->key_text);
    base64(blob, sizeof blob, key->key_text);
    return true;
}

// SubjectPublicKeyInfo ::= SEQUENCE { AlgorithmIdentifier, BIT STRING }: the
// algorithm's OID and parameters, and the key bytes.
bool spki_parts(const Tlv (&children)[12], Outcome *o, Span *oid, bool *has_params,
                bool *null_params, Span *key_bits) {
    Tlv alg[3];
    size_t n = 0;
    if (!der_children(children[0].value, alg, 2, &n) || n == 0 || alg[0].tag != kTagOid)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_ALGORITHM_MALFORMED);
    *oid = alg[0].value;
    *has_params = n == 2;
    *null_params = n == 2 && alg[1].tag == kTagNull && alg[1].value.len == 0;
    const Span bits = children[1].value;
    if (bits.len == 0 || bits.data[0] != 0)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_BIT_STRING_UNUSED_BITS);
    *key_bits = {bits.data + 1, bits.len - 1};
    return true;
}

bool wrong_algorithm(Span oid, Want want, Outcome *o) {
    char dotted[64];
    oid_text(oid, dotted, sizeof dotted);
    const char *name = algorithm_name(oid);
    return o->refuse(DKMGT_KEY_FILE_WRONG_ALGORITHM, DKMGT_MSG_KEY_WRONG_ALGORITHM,
                     want == Want::kRsa ? "RSA" : "Ed25519", name ? "an " : "a key of OID ",
                     name ? name : dotted, name ? " key, OID " : "", name ? dotted : "");
}

bool read_der(Span der, Want want, bool pkcs1_label, Outcome *o) {
    Tlv children[12];
    size_t count = 0;
    Shape shape = Shape::kUnknown;
    if (!der_shape(der, o, children, &count, &shape)) return false;
    if (shape == Shape::kPrivate)
        return o->refuse(DKMGT_KEY_FILE_PRIVATE_KEY, DKMGT_MSG_TEXT, private_hint(want));
    if (pkcs1_label && shape != Shape::kRsaPublic)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_PKCS1_BLOCK_NOT_RSA);
    if (shape == Shape::kRsaPublic) {
        if (want == Want::kEd25519)
            return o->refuse(DKMGT_KEY_FILE_WRONG_ALGORITHM, DKMGT_MSG_KEY_RSA_NOT_ED25519_DER);
        return rsa_key_text(children[0], children[1], o);
    }
    if (shape != Shape::kSpki)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_DER_UNKNOWN_SHAPE);
    Span oid, bits;
    bool has_params = false, null_params = false;
    if (!spki_parts(children, o, &oid, &has_params, &null_params, &bits)) return false;
    if (want == Want::kRsa) {
        if (!same(oid, kOidRsaEncryption, sizeof kOidRsaEncryption))
            return wrong_algorithm(oid, want, o);
        // rsaEncryption's parameters are NULL, or left out by some writers.
        if (has_params && !null_params)
            return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_RSA_PARAMETERS_NOT_NULL);
        Tlv inner[3];
        size_t n = 0;
        Span rest = bits;
        Tlv seq;
        if (!der_next(&rest, &seq) || rest.len != 0 || seq.tag != kTagSequence ||
            !der_children(seq.value, inner, 2, &n) || n != 2 || inner[0].tag != kTagInteger ||
            inner[1].tag != kTagInteger)
            return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_RSA_IN_BIT_STRING_MALFORMED);
        return rsa_key_text(inner[0], inner[1], o);
    }
    if (!same(oid, kOidEd25519, sizeof kOidEd25519)) return wrong_algorithm(oid, want, o);
    // RFC 8410: the parameters are absent.
    if (has_params) return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_ED25519_WITH_PARAMETERS);
    if (bits.len != 32)
        return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_ED25519_NOT_32_BYTES,
                         static_cast<unsigned long long>(bits.len));
    std::memcpy(o->key()->ed25519_public_key, bits.data, 32);
    return true;
}

// ---- PEM: one block of a key's label, strict Base64, text around it ignored ----

constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";

// The next line of *rest, with trailing spaces, tabs and CR cut off.
std::string_view next_line(std::string_view *rest) {
    const size_t nl = rest->find('\n');
    std::string_view line = rest->substr(0, nl);
    *rest = nl == std::string_view::npos ? std::string_view() : rest->substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// The label of a "-----BEGIN LABEL-----" line ("" when the line is none).
std::string_view begin_label(std::string_view line) {
    if (line.substr(0, kBegin.size()) != kBegin || line.size() < kBegin.size() + kDashes.size())
        return {};
    if (line.substr(line.size() - kDashes.size()) != kDashes) return {};
    return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

bool is_private_label(std::string_view label) {
    return label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY" ||
           (label.size() > 12 && label.substr(label.size() - 12) == " PRIVATE KEY");
}

bool is_public_label(std::string_view label) {
    return label == "PUBLIC KEY" || label == "RSA PUBLIC KEY";
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes a block's Base64 lines into out (room for max bytes): only the
// alphabet, "=" padding only at the very end, no stray bits. False with the
// refusal.
bool base64_decode(std::string_view body, uint8_t *out, size_t max, size_t *len, Outcome *o) {
    *len = 0;
    uint32_t acc = 0;
    size_t chars = 0, pads = 0;
    for (char c : body) {
        if (c == '\n') continue;
        if (c == '=') {
            ++pads;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0 || pads > 0)
            return o->refuse(
                DKMGT_KEY_FILE_BAD_BASE64,
                v < 0 ? DKMGT_MSG_KEY_PEM_NOT_BASE64 : DKMGT_MSG_KEY_PEM_BASE64_AFTER_PADDING);
        acc = (acc << 6) | uint32_t(v);
        if (++chars % 4 == 0) {
            if (*len + 3 > max)
                return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_PEM_TOO_LONG);
            out[(*len)++] = uint8_t(acc >> 16);
            out[(*len)++] = uint8_t(acc >> 8);
            out[(*len)++] = uint8_t(acc);
            acc = 0;
        }
    }
    const size_t tail = chars % 4;
    if (tail == 1 || (tail == 0 && pads != 0) || (tail != 0 && pads != 4 - tail))
        return o->refuse(DKMGT_KEY_FILE_BAD_BASE64, DKMGT_MSG_KEY_PEM_BASE64_CUT);
    if (*len + tail > max) return o->refuse(DKMGT_KEY_FILE_BAD_DER, DKMGT_MSG_KEY_PEM_TOO_LONG);
    if (tail == 2) {
        if (acc & 0x0F) return o->refuse(DKMGT_KEY_FILE_BAD_BASE64, DKMGT_MSG_KEY_PEM_STRAY_BITS);
        out[(*len)++] = uint8_t(acc >> 4);
    } else if (tail == 3) {
        if (acc & 0x03) return o->refuse(DKMGT_KEY_FILE_BAD_BASE64, DKMGT_MSG_KEY_PEM_STRAY_BITS);
        out[(*len)++] = uint8_t(acc >> 10);
        out[(*len)++] = uint8_t(acc >> 2);
    }
    return true;
}

// A public key is small: an RSA key of 16384 bits fits with room to spare.
constexpr size_t kDerMax = 4096;

bool read_pem(std::string_view text, Want want, Outcome *o) {
    std::string_view rest = text, label, body;
    size_t key_blocks = 0;
    std::string_view other;  // a block of another kind, for the message
    while (!rest.empty()) {
        const std::string_view found = begin_label(next_line(&rest));
        if (found.empty()) continue;
        // The block's lines up to its END line.
        const char *start = rest.data();
        std::string_view end_line;
        bool ended = false;
        while (!rest.empty()) {
            const char *here = rest.data();
            const std::string_view line = next_line(&rest);
            if (line.substr(0, kEnd.size()) == kEnd) {
                end_line = line;
                body = std::string_view(start, size_t(here - start));
                ended = true;
                break;
            }
        }
        if (!ended) return o->refuse(DKMGT_KEY_FILE_BAD_PEM, DKMGT_MSG_KEY_PEM_WITHOUT_END);
        const std::string expected_end =
            std::string(kEnd) + std::string(found) + std::string(kDashes);
        if (end_line != expected_end)
            return o->refuse(DKMGT_KEY_FILE_BAD_PEM, DKMGT_MSG_KEY_PEM_END_MISMATCH);
        if (is_private_label(found))
            return o->refuse(DKMGT_KEY_FILE_PRIVATE_KEY, DKMGT_MSG_TEXT, private_hint(want));
        if (!is_public_label(found)) {
            other = found;
            continue;
        }
        if (++key_blocks > 1) return o->refuse(DKMGT_KEY_FILE_BAD_PEM, DKMGT_MSG_KEY_MORE_THAN_ONE);
        label = found;
        text = body;  // later blocks are only counted
    }
    if (key_blocks == 0) {
        if (!other.empty())
            return o->refuse(DKMGT_KEY_FILE_NOT_A_KEY, DKMGT_MSG_KEY_PEM_NO_PUBLIC_KEY,
                             int(std::min<size_t>(other.size(), 64)), other.data());
        return o->refuse(DKMGT_KEY_FILE_NOT_A_KEY, DKMGT_MSG_KEY_NEITHER_PEM_NOR_DER);
    }
    if (label == "RSA PUBLIC KEY" && want == Want::kEd25519)
        return o->refuse(DKMGT_KEY_FILE_WRONG_ALGORITHM, DKMGT_MSG_KEY_RSA_NOT_ED25519_PEM);
    // The body without CR: lines may end in CRLF.
    std::string clean;
    clean.reserve(text.size());
    for (std::string_view lines = text; !lines.empty();) {
        const std::string_view line = next_line(&lines);
        // OpenSSL reads an empty line as the end of the block's headers.
        if (line.empty()) return o->refuse(DKMGT_KEY_FILE_BAD_BASE64, DKMGT_MSG_KEY_PEM_EMPTY_LINE);
        clean.append(line);
        clean.push_back('\n');
    }
    uint8_t der[kDerMax];
    size_t der_len = 0;
    if (!base64_decode(clean, der, sizeof der, &der_len, o)) return false;
    return read_der({der, der_len}, want, label == "RSA PUBLIC KEY", o);
}

bool contains(const uint8_t *data, uint64_t len, std::string_view what) {
    return std::string_view(reinterpret_cast<const char *>(data), len).find(what) !=
           std::string_view::npos;
}

int32_t read_key(const uint8_t *data, uint64_t len, dkmgt_key_file *key, Want want) {
    // A record from dkmgt_key_file_init, or nothing is written.
    if (key == nullptr || key->size < sizeof *key) {
        reason_set(DKMGT_REASON_INVALID_ARGUMENT);
        return -1;
    }
    const uint32_t size = key->size;
    std::memset(key, 0, sizeof *key);
    key->size = size;
    Outcome o(key);
    if (data == nullptr && len != 0) {
        o.refuse(DKMGT_KEY_FILE_NOT_A_KEY, DKMGT_MSG_KEY_NO_BYTES);
        return -1;
    }
    bool ok;
    if (len > 0 && data[0] == kTagSequence && !contains(data, len, kBegin))
        ok = read_der({data, len}, want, false, &o);
    else
        ok = read_pem(std::string_view(reinterpret_cast<const char *>(data), len), want, &o);
    if (!ok) {
        std::memset(key->key_text, 0, sizeof key->key_text);
        std::memset(key->ed25519_public_key, 0, sizeof key->ed25519_public_key);
        return -1;
    }
    key->problem = DKMGT_KEY_FILE_OK;
    return 0;
}

}  // namespace
}  // namespace dkmgt

using namespace dkmgt;

extern "C" {

DKMGT_API void dkmgt_key_file_init(dkmgt_key_file *key) {
    if (key == nullptr) return;
    std::memset(key, 0, sizeof *key);
    key->size = sizeof *key;
}

DKMGT_API int32_t dkmgt_key_file_read_rsa(const uint8_t *data, uint64_t len, dkmgt_key_file *key) {
    DKMGT_API_CALL();
    return read_key(data, len, key, Want::kRsa);
}

DKMGT_API int32_t dkmgt_key_file_read_ed25519(const uint8_t *data, uint64_t len,
                                              dkmgt_key_file *key) {
    DKMGT_API_CALL();
    return read_key(data, len, key, Want::kEd25519);
}

}  // extern "C"

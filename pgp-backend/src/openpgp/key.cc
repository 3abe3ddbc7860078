/*
 * Parses a v4 public- or secret-key packet body into a `Key` and checks its secret part without
 * decrypting it. `parse_key` reads the version, creation time and algorithm, then the algorithm's
 * public fields through `BodyReader`. It splits the body where those fields end into a raw public
 * part and a raw secret part, classifies the secret part by its S2K usage octet, and hashes the
 * public part into the fingerprint. The other functions read what `parse_key` filled in (`fields`,
 * `secret_part`, `secret_state`): `secret_material_sound` checks the secret part's structure,
 * `modulus_bits` and `refused_key` use the MPI bit lengths, and `body` rejoins the parts.
 */
#include "openpgp/key.hh"

#include <botan/hash.h>

#include <algorithm>
#include <memory>

#include "openpgp/algorithms.hh"
#include "openpgp/packet.hh"

namespace openpgp {

namespace {

// S2K type number that `secret_state_of` compares against to recognise GNU stubs.
constexpr std::uint8_t kS2kGnuExtension = 101;

Error eof() { return Error(ErrorKind::UnexpectedEof, "Unexpected EOF", {"key packet"}); }
Error malformed(std::string what) {
    return Error(ErrorKind::MalformedPacket, "Malformed packet", {std::move(what)});
}

// Appends `count` MPIs to `fields.mpis` in packet order. `exact` is only ever cleared, so one MPI
// with a padded bit count marks the whole key; the caller starts it true. On a short read the MPIs
// read so far stay appended, and the caller reports EOF.
bool read_mpis(BodyReader& in, int count, PublicKeyFields& fields, bool& exact) {
    for (int i = 0; i < count; ++i) {
        std::span<const std::uint8_t> m;
        bool exact_one = false;
        if (!in.mpi(m, exact_one)) return false;
        exact = exact && exact_one;
        fields.mpis.emplace_back(m.begin(), m.end());
    }
    return true;
}

// A length-prefixed field whose length octets 0 and 0xFF are reserved (RFC 6637 §9).
Result<std::vector<std::uint8_t>> read_prefixed(BodyReader& in, const char* what) {
    std::uint8_t length = 0;
    std::span<const std::uint8_t> bytes;
    if (!in.u8(length)) return eof();
    // The length is checked before any bytes are read, so a reserved length is reported as
    // malformed even when the body ends right after it.
    if (length == 0 || length == 0xff) return malformed(std::string("reserved length of ") + what);
    if (!in.bytes(length, bytes)) return eof();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Reads the algorithm-specific public fields; false in `known` for an unknown algorithm.
std::optional<Error> read_public_fields(BodyReader& in, std::uint8_t algorithm, PublicKeyFields& fields,
                                        bool& known, bool& exact) {
    // Only the default case clears `known`; an unknown algorithm reads nothing, so the offset
    // stays just after the algorithm octet.
    known = true;
    switch (algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly:
            if (!read_mpis(in, 2, fields, exact)) return eof();
            return std::nullopt;
        case pk_algo::kDsa:
            if (!read_mpis(in, 4, fields, exact)) return eof();
            return std::nullopt;
        case pk_algo::kElGamalEncryptOnly:
        case pk_algo::kElGamal:
            if (!read_mpis(in, 3, fields, exact)) return eof();
            return std::nullopt;
        case pk_algo::kEcdh:
        case pk_algo::kEcdsa:
        case pk_algo::kEdDsa: {
            // The curve OID comes before the point MPI for all three curve algorithms.
            Result<std::vector<std::uint8_t>> oid = read_prefixed(in, "curve OID");
            if (!oid) return oid.error();
            fields.curve_oid = std::move(oid).value();
            if (!read_mpis(in, 1, fields, exact)) return eof();
            // Only ECDH has KDF parameters, and they follow the point.
            if (algorithm == pk_algo::kEcdh) {
                Result<std::vector<std::uint8_t>> kdf = read_prefixed(in, "KDF parameters");
                if (!kdf) return kdf.error();
                fields.kdf_params = std::move(kdf).value();
            }
            return std::nullopt;
        }
        default:
            known = false;
            return std::nullopt;
    }
}

// The S2K usage byte decides; a GNU extension stub (RFC 4880 §3.7.1 private type 101) has no
// material whatever its usage byte says.
Result<SecretState> secret_state_of(std::span<const std::uint8_t> secret_part) {
    // Usage 0 is unprotected. Usage 254 or 255 followed by S2K type 101, a hash octet, the three
    // octets "GNU" and mode 1 or 2 is a stub. Every other usage value, including a legacy cipher
    // octet, counts as protected without further reading. For 254/255, running out before the
    // cipher or S2K type octet, or before the GNU fields, is an EOF error.
    BodyReader in(secret_part);
    std::uint8_t usage = 0;
    if (!in.u8(usage)) return eof();
    if (usage == 0) return SecretState::Unprotected;
    if (usage == 254 || usage == 255) {
        std::uint8_t cipher = 0, s2k_type = 0, hash = 0, mode = 0;
        std::span<const std::uint8_t> gnu;
        if (!in.u8(cipher) || !in.u8(s2k_type)) return eof();
        if (s2k_type == kS2kGnuExtension) {
            if (!in.u8(hash) || !in.bytes(3, gnu) || !in.u8(mode)) return eof();
            // Compares the three read octets with the first three characters of the literal, not
            // including its terminator.
            if (std::equal(gnu.begin(), gnu.end(), "GNU") && (mode == 1 || mode == 2)) {
                return SecretState::GnuStub;
            }
        }
    }
    return SecretState::Protected;
}

// The usage octet was already validated by `secret_state_of`, so its read result is ignored. The
// checksum covers the bytes from after the usage octet to the end of the last MPI, bit-count
// prefixes included. For example, a single MPI `00 08 FF` sums to 0x0107.
bool unprotected_material_sound(const Key& key) {
    BodyReader in(key.secret_part);
    std::uint8_t usage = 0;
    in.u8(usage);
    const std::size_t start = in.offset();
    for (int i = 0; i < secret_mpi_count(key.algorithm); ++i) {
        std::span<const std::uint8_t> m;
        bool exact = false;
        if (!in.mpi(m, exact) || !exact) return false;
    }
    const std::span<const std::uint8_t> mpis = std::span<const std::uint8_t>(key.secret_part).subspan(start, in.offset() - start);
    std::uint16_t checksum = 0, sum = 0;
    // The cast makes the sum wrap modulo 65536, the width of the stored checksum.
    for (std::uint8_t b : mpis) sum = static_cast<std::uint16_t>(sum + b);
    return in.u16(checksum) && checksum == sum && in.remaining() == 0;
}

// The S2K specifier is parsed only as far as its layout: type 0 has a hash octet, type 1 adds an
// 8-octet salt, and type 3 adds the salt and a count octet. GNU stubs never reach this function.
// For an unknown cipher the IV length cannot be known, so the result is false.
bool protected_material_sound(const Key& key) {
    BodyReader in(key.secret_part);
    std::uint8_t usage = 0, cipher = 0;
    in.u8(usage);
    if (usage == 254 || usage == 255) {
        std::uint8_t s2k_type = 0, hash = 0, count = 0;
        std::span<const std::uint8_t> salt;
        if (!in.u8(cipher) || !in.u8(s2k_type) || !in.u8(hash)) return false;
        switch (s2k_type) {
            case 0: break;                                        // simple
            case 1: if (!in.bytes(8, salt)) return false; break;  // salted
            case 3:                                               // iterated and salted
                if (!in.bytes(8, salt) || !in.u8(count)) return false;
                break;
            default: return false;
        }
    } else {
        cipher = usage;  // a legacy packet names its cipher in place of the usage octet
    }
    const std::optional<SymmetricCipher> known = symmetric_cipher(cipher);
    std::span<const std::uint8_t> iv;
    if (!known || !in.bytes(known->block_size, iv)) return false;
    // The encrypted MPIs, then a SHA-1 digest (254) or a 2-octet checksum.
    return in.remaining() > (usage == 254 ? 20u : 2u);
}

// Skips leading zero octets, counts 8 bits for each octet after the first nonzero one, and adds
// that octet's significant bits. Example: `00 01 00 01` gives (4−1−1)·8 = 16, plus 1, so 17 bits.
// Empty or all-zero input gives 0.
unsigned bit_length(const std::vector<std::uint8_t>& magnitude) {
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
    if (first == magnitude.end()) return 0;
    unsigned bits = static_cast<unsigned>(magnitude.end() - first - 1) * 8;
    for (std::uint8_t b = *first; b != 0; b >>= 1) ++bits;
    return bits;
}

}  // namespace

// Any algorithm other than RSA gives 1, unknown ones included; `parse_key` refuses secret keys of
// unknown algorithm before this could matter.
int secret_mpi_count(std::uint8_t algorithm) {
    switch (algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly:
            return 4;
        default:
            return 1;
    }
}

unsigned Key::modulus_bits() const noexcept {
    switch (algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly:
        case pk_algo::kDsa:
        case pk_algo::kElGamalEncryptOnly:
        case pk_algo::kElGamal:
            // For these algorithms the first MPI is n or p. An unknown algorithm cannot reach
            // here, but an empty list still gives 0.
            return fields.mpis.empty() ? 0 : bit_length(fields.mpis[0]);
        default:
            return 0;
    }
}

// Only an RSA key with at least two MPIs is tested, on its second MPI (e). Example: 65537 has 17
// bits and passes; any exponent of 65 bits or more is refused.
std::optional<std::string> refused_key(const Key& key) {
    if (!is_rsa(key.algorithm) || key.fields.mpis.size() < 2 ||
        bit_length(key.fields.mpis[1]) <= kMaxRsaExponentBits) {
        return std::nullopt;
    }
    return "RSA public exponent longer than " + std::to_string(kMaxRsaExponentBits) + " bits";
}

std::vector<std::uint8_t> Key::body(bool with_secret) const {
    std::vector<std::uint8_t> out;
    // A key read from a public packet has an empty `secret_part`, and `secret_packet` keeps it out
    // in either case.
    const bool secret = with_secret && secret_packet;
    out.reserve(public_body.size() + (secret ? secret_part.size() : 0));
    out.insert(out.end(), public_body.begin(), public_body.end());
    if (secret) out.insert(out.end(), secret_part.begin(), secret_part.end());
    return out;
}

bool secret_material_sound(const Key& key) {
    switch (key.secret_state) {
        case SecretState::Unprotected: return unprotected_material_sound(key);
        case SecretState::Protected: return protected_material_sound(key);
        case SecretState::None:
        case SecretState::GnuStub: return true;
    }
    // Reached only for a value outside the enumerators.
    return false;
}

Result<Key> parse_key(std::span<const std::uint8_t> body, bool secret) {
    BodyReader in(body);
    Key key;
    key.secret_packet = secret;
    if (!in.u8(key.version)) return eof();
    // Checked before anything else is read, so a body of another version reports Unsupported even
    // when it is truncated.
    if (key.version != 4) {
        return Error(ErrorKind::Unsupported, "Unsupported key version " + std::to_string(key.version));
    }
    if (!in.u32(key.creation_time) || !in.u8(key.algorithm)) return eof();
    // Errors from the public fields are returned as they are; an unknown algorithm is not an error
    // here.
    if (std::optional<Error> e =
            read_public_fields(in, key.algorithm, key.fields, key.known_algorithm, key.exact_mpis)) {
        return *std::move(e);
    }
    if (!key.known_algorithm) {
        // The end of the public part is unknown, so a secret key cannot be split.
        if (secret) {
            return Error(ErrorKind::Unsupported,
                         "Secret key of unknown algorithm " + std::to_string(key.algorithm));
        }
        // For a public packet of unknown algorithm, the whole rest of the body becomes the public
        // part, so the fingerprint still covers every octet.
        in.rest();
    }
    const std::size_t public_end = in.offset();
    key.public_body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(public_end));
    if (secret) {
        key.secret_part.assign(body.begin() + static_cast<std::ptrdiff_t>(public_end), body.end());
        // Errors in the S2K prefix make the whole parse fail.
        Result<SecretState> state = secret_state_of(key.secret_part);
        if (!state) return std::move(state).error();
        key.secret_state = *state;
    } else if (in.remaining() != 0) {
        return malformed("trailing data after the public key fields");
    }

    // RFC 4880 §12.2: SHA-1 over 0x99, a 2-octet length and the public part.
    if (public_end > 0xffff) return malformed("public key part longer than 65535 bytes");
    const std::unique_ptr<Botan::HashFunction> sha1 = Botan::HashFunction::create_or_throw("SHA-1");
    // Example: a public part of 0x010D octets gives the prefix 99 01 0D.
    const std::uint8_t prefix[3] = {0x99, static_cast<std::uint8_t>(public_end >> 8),
                                    static_cast<std::uint8_t>(public_end)};
    sha1->update(prefix, sizeof prefix);
    sha1->update(key.public_body.data(), key.public_body.size());
    std::array<std::uint8_t, Fingerprint::kSize> digest{};
    sha1->final(digest.data());
    key.fingerprint = Fingerprint(digest);
    key.key_id = key.fingerprint.key_id();
    return key;
}

}  // namespace openpgp

/*
 * Maps OpenPGP algorithm numbers to Botan's names and cipher sizes, and reads raw curve OID bytes.
 * Number lookups are plain switches where unknown numbers give none; curve_oid turns the bytes
 * into a DER OID for Botan to parse.
 */
#include "openpgp/algorithms.hh"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <botan/ber_dec.h>

namespace openpgp {

std::optional<std::string> botan_hash_name(std::uint8_t hash_algorithm) {
    switch (hash_algorithm) {
        case 1: return "MD5";
        case 2: return "SHA-1";
        case 3: return "RIPEMD-160";
        case 8: return "SHA-256";
        case 9: return "SHA-384";
        case 10: return "SHA-512";
        case 11: return "SHA-224";
        default: return std::nullopt;
    }
}

// Sizes are in octets: 9 gives a 32-octet key and 16-octet block.
std::optional<SymmetricCipher> symmetric_cipher(std::uint8_t cipher_algorithm) {
    switch (cipher_algorithm) {
        case 1: return SymmetricCipher{"IDEA", 16, 8};
        case 2: return SymmetricCipher{"TripleDES", 24, 8};
        case 3: return SymmetricCipher{"CAST-128", 16, 8};
        case 4: return SymmetricCipher{"Blowfish", 16, 8};
        case 7: return SymmetricCipher{"AES-128", 16, 16};
        case 8: return SymmetricCipher{"AES-192", 24, 16};
        case 9: return SymmetricCipher{"AES-256", 32, 16};
        case 10: return SymmetricCipher{"Twofish", 32, 16};
        case 11: return SymmetricCipher{"Camellia-128", 16, 16};
        case 12: return SymmetricCipher{"Camellia-192", 24, 16};
        case 13: return SymmetricCipher{"Camellia-256", 32, 16};
        default: return std::nullopt;
    }
}

Botan::OID curve_oid(std::span<const std::uint8_t> oid_bytes) {
    // The length must fit in a single DER short-form octet, so at most 127.
    if (oid_bytes.empty() || oid_bytes.size() > 127) throw std::invalid_argument("bad curve OID");
    // Adds the OID tag and length: 9 bytes become {0x06, 0x09, bytes...}.
    std::vector<std::uint8_t> der{0x06, static_cast<std::uint8_t>(oid_bytes.size())};
    der.insert(der.end(), oid_bytes.begin(), oid_bytes.end());
    Botan::OID oid;
    // verify_end rejects anything left after the OID.
    Botan::BER_Decoder(der).decode(oid).verify_end();
    return oid;
}

bool is_ed25519(std::span<const std::uint8_t> oid_bytes) {
    // 1.3.6.1.4.1.11591.15.1
    static constexpr std::uint8_t kOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
    // The four-iterator std::equal also requires equal length, so a prefix or a longer OID does
    // not match.
    return std::equal(oid_bytes.begin(), oid_bytes.end(), std::begin(kOid), std::end(kOid));
}

bool is_curve25519(std::span<const std::uint8_t> oid_bytes) {
    // 1.3.6.1.4.1.3029.1.5.1
    static constexpr std::uint8_t kOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x97, 0x55, 0x01, 0x05, 0x01};
    return std::equal(oid_bytes.begin(), oid_bytes.end(), std::begin(kOid), std::end(kOid));
}

}  // namespace openpgp

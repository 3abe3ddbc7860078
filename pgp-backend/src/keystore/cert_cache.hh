// The least-recently-used cache of parsed certificates of one key store.
//
// Keyed by the SHA-512 digest of the stored certificate bytes, so an entry always equals what
// parsing those bytes gives; a certificate saved anew has new bytes and so a new key.
// Thread-safety: none; it belongs to one Keystore.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>

#include "openpgp/cert.hh"

namespace Tavo::Pgp {

class CertCache {
public:
    static constexpr std::size_t kCapacity = 32;
    using Digest = std::array<std::uint8_t, 64>;

    static Digest digest_of(std::span<const std::uint8_t> stored_bytes);

    // The entry under `digest`, made the most recently used; nullptr when absent. The pointer
    // is valid until the next change of the cache.
    const openpgp::Cert* find(const Digest& digest);
    // Puts `cert` under `digest`, replacing an entry with that key, else dropping the least
    // recently used one when the cache is full.
    void put(const Digest& digest, openpgp::Cert cert);
    // Removes every entry whose certificate has this fingerprint.
    void remove_fingerprint(const openpgp::Fingerprint& fpr);

    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        Digest digest;
        openpgp::Cert cert;
    };
    std::list<Entry> entries_;  // front = most recently used
};

}  // namespace Tavo::Pgp

/*
 * Holds parsed certificates in a list ordered from most to least recently used, found by a linear
 * scan over the SHA-512 digest of their stored bytes; find and put move the entry they touch to
 * the front, and put evicts from the back.
 */
#include "keystore/cert_cache.hh"

#include <algorithm>

#include <botan/sha2_64.h>

namespace Tavo::Pgp {

CertCache::Digest CertCache::digest_of(std::span<const std::uint8_t> stored_bytes) {
    Botan::SHA_512 sha512;
    sha512.update(stored_bytes.data(), stored_bytes.size());
    Digest d;
    sha512.final(d.data());
    return d;
}

const openpgp::Cert* CertCache::find(const Digest& digest) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; });
    if (it == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it);
    return &entries_.front().cert;
}

void CertCache::put(const Digest& digest, openpgp::Cert cert) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.digest == digest; });
    if (it != entries_.end()) {
        it->cert = std::move(cert);
        entries_.splice(entries_.begin(), entries_, it);
        return;
    }
    // At 32 entries the back one, the least recently used, goes first, so the size never exceeds
    // kCapacity.
    if (entries_.size() >= kCapacity) entries_.pop_back();
    entries_.push_front({digest, std::move(cert)});
}

void CertCache::remove_fingerprint(const openpgp::Fingerprint& fpr) {
    entries_.remove_if([&](const Entry& e) { return e.cert.fingerprint() == fpr; });
}

}  // namespace Tavo::Pgp

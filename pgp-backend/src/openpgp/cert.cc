/*
 * Reads certificates from a packet stream and writes them back out. CertReader::next pulls packets
 * from its PacketReader and starts a certificate at a primary key packet. Each later signature or
 * unknown packet is attached to whichever component was read last, until the next primary key.
 * Damage met partway through is parked in deferred_ and reported on the following call. parse_cert
 * and parse_certs dearmor when needed and drive one reader, to exactly one certificate or to all
 * of them. serialize_form writes the components in a fixed order and picks a secret or public tag
 * for each key.
 */
#include "openpgp/cert.hh"

#include "openpgp/armor.hh"
#include "openpgp/userid.hh"

namespace openpgp {

std::string UserIdComponent::text() const { return utf8_lossy(value); }

// Stops at the first key that has secret material; what counts as real material is decided by
// Key::has_secret.
bool Cert::has_secret() const noexcept {
    if (primary.has_secret()) return true;
    for (const SubkeyComponent& sub : subkeys) {
        if (sub.key.has_secret()) return true;
    }
    return false;
}

// The primary key is checked before the subkeys, and subkeys in stored order, so the first match
// wins if two keys share a fingerprint.
const Key* Cert::find_key(const Fingerprint& fpr) const noexcept {
    if (primary.fingerprint == fpr) return &primary;
    for (const SubkeyComponent& sub : subkeys) {
        if (sub.key.fingerprint == fpr) return &sub.key;
    }
    return nullptr;
}

// Same order as the fingerprint lookup; because key IDs are short, more keys may share one, and
// only the first match is returned.
const Key* Cert::find_key(const KeyId& id) const noexcept {
    if (primary.key_id == id) return &primary;
    for (const SubkeyComponent& sub : subkeys) {
        if (sub.key.key_id == id) return &sub.key;
    }
    return nullptr;
}

namespace {

template <class Bytes>
void write_key(Bytes& out, const Key& key, bool with_secret, bool primary) {
    // A secret tag needs both the caller's with_secret and a key read from a secret-key packet; a
    // key read from a public packet is written public even when with_secret is true.
    const bool secret = with_secret && key.secret_packet;
    const std::uint8_t packet_tag = primary ? (secret ? tag::kSecretKey : tag::kPublicKey)
                                            : (secret ? tag::kSecretSubkey : tag::kPublicSubkey);
    // The public case passes an empty span, so only public_body is written.
    write_packet(out, packet_tag, key.public_body, secret ? std::span<const std::uint8_t>(key.secret_part)
                                                          : std::span<const std::uint8_t>());
}

// `strict`: only v3 and v4 signatures, no unknown packets.
template <class Bytes>
void write_trailing(Bytes& out, const std::vector<Signature>& signatures, const std::vector<Packet>& unknown,
                    bool strict) {
    // Strict mode silently skips signatures of versions other than 3 and 4; otherwise every
    // signature is written as read.
    for (const Signature& sig : signatures) {
        if (!strict || sig.version == 3 || sig.version == 4) write_packet(out, tag::kSignature, sig.body);
    }
    // Unknown packets come after all of the component's signatures, so any interleaving with
    // signatures in the input is not kept on output.
    if (strict) return;
    for (const Packet& packet : unknown) write_packet(out, packet);
}

template <class Bytes>
Bytes serialize_form(const Cert& cert, bool with_secret, bool strict) {
    Bytes out;
    // User IDs come before user attributes, and those before subkeys, whatever their input order,
    // because the reader keeps each kind in its own vector.
    write_key(out, cert.primary, with_secret, true);
    write_trailing(out, cert.primary_signatures, cert.primary_unknown, strict);
    for (const UserIdComponent& uid : cert.user_ids) {
        write_packet(out, tag::kUserId, uid.value);
        write_trailing(out, uid.signatures, uid.unknown, strict);
    }
    for (const UserAttributeComponent& uat : cert.user_attributes) {
        write_packet(out, tag::kUserAttribute, uat.value);
        write_trailing(out, uat.signatures, uat.unknown, strict);
    }
    for (const SubkeyComponent& sub : cert.subkeys) {
        write_key(out, sub.key, with_secret, false);
        write_trailing(out, sub.signatures, sub.unknown, strict);
    }
    return out;
}

}  // namespace

template <class Bytes>
Bytes serialize(const Cert& cert, bool with_secret) {
    return serialize_form<Bytes>(cert, with_secret, false);
}
template std::vector<std::uint8_t> serialize(const Cert& cert, bool with_secret);
template SecretBytes serialize(const Cert& cert, bool with_secret);

SecretBytes serialize_for_toolkit(const Cert& cert, bool with_secret) {
    return serialize_form<SecretBytes>(cert, with_secret, true);
}

Result<std::optional<Cert>> CertReader::fail(Error error) {
    // Once failed_ is set, next only reports the end.
    failed_ = true;
    return error;
}

Result<std::optional<Cert>> CertReader::next() {
    // An error is reported once; after that the reader behaves as if exhausted.
    if (failed_) return std::optional<Cert>();
    // Damage that cut the previous certificate short surfaces here, one call late, and it ends the
    // reader.
    if (deferred_) return fail(*std::move(deferred_));
    auto is_ignored = [](std::uint8_t t) { return t == tag::kMarker || t == tag::kTrust; };

    // Key packets are parsed where they lie, never copied whole: they may hold secret material.
    std::optional<PacketSpan> first;
    // Marker and trust packets are skipped before the primary key as well as after it.
    while (!first) {
        Result<std::optional<PacketSpan>> packet = packets_.next_span();
        if (!packet) return fail(std::move(packet).error());
        // A stream that ends before any primary key gives end, not an error; parse_cert turns that
        // into NoCertificate.
        if (!packet->has_value()) return std::optional<Cert>();
        if (!is_ignored((*packet)->tag)) first = **packet;
    }
    if (first->tag != tag::kPublicKey && first->tag != tag::kSecretKey) {
        return fail(Error(ErrorKind::NoCertificate, "Not a certificate",
                          {"expected a primary key packet, found a " + packet_tag_name(first->tag) + " packet"}));
    }
    Result<Key> primary = parse_key(first->body, first->tag == tag::kSecretKey);
    if (!primary) return fail(std::move(primary).error());

    Cert cert;
    cert.primary = std::move(primary).value();
    // Signatures and unknown packets go to the component read last.
    std::vector<Signature>* signatures = &cert.primary_signatures;
    std::vector<Packet>* unknown = &cert.primary_unknown;
    for (;;) {
        // Stop before the next primary key: it is the next call's to read.
        const std::optional<std::uint8_t> next_tag = packets_.peek_tag();
        if (next_tag == tag::kPublicKey || next_tag == tag::kSecretKey) break;
        if (next_tag == tag::kPublicSubkey || next_tag == tag::kSecretSubkey) {
            Result<std::optional<PacketSpan>> read = packets_.next_span();
            // A read error keeps the certificate read so far and defers the error to the next
            // call.
            if (!read) {
                deferred_ = std::move(read).error();
                break;
            }
            Result<Key> key = parse_key((*read)->body, (*read)->tag == tag::kSecretSubkey);
            if (!key) {
                deferred_ = std::move(key).error();
                // A subkey that fails to parse is left out; the certificate up to it is returned,
                // and the error comes on the next call.
                return std::optional<Cert>(std::move(cert));
            }
            SubkeyComponent& sub = cert.subkeys.emplace_back();
            sub.key = std::move(key).value();
            signatures = &sub.signatures;
            unknown = &sub.unknown;
            continue;
        }
        // Non-key packets are read whole into a Packet, because they are stored as they are.
        Result<std::optional<Packet>> read = packets_.next();
        if (!read) {
            deferred_ = std::move(read).error();
            break;
        }
        if (!read->has_value()) break;
        Packet packet = std::move(**read);
        switch (packet.tag) {
            case tag::kMarker:
            case tag::kTrust:
                break;
            case tag::kSignature:
                signatures->push_back(parse_signature(packet.body));
                break;
            case tag::kUserId: {
                // Rebinding right after emplace_back means a reallocation of user_ids can only
                // move elements whose pointers are no longer used.
                UserIdComponent& uid = cert.user_ids.emplace_back();
                uid.value = std::move(packet.body);
                signatures = &uid.signatures;
                unknown = &uid.unknown;
                break;
            }
            case tag::kUserAttribute: {
                UserAttributeComponent& uat = cert.user_attributes.emplace_back();
                uat.value = std::move(packet.body);
                signatures = &uat.signatures;
                unknown = &uat.unknown;
                break;
            }
            default:
                // Any other tag is kept raw on the current component, so the packet stays in the
                // certificate rather than being dropped.
                unknown->push_back(std::move(packet));
                break;
        }
    }
    return std::optional<Cert>(std::move(cert));
}

namespace {

// Runs `body` on the binary packets of `input`, dearmoring first when needed; binary input is
// not copied.
template <class Body>
auto with_packets(std::span<const std::uint8_t> input, Body&& body) -> decltype(body(input)) {
    // Binary input is passed on as the caller's span itself.
    if (!looks_armored(input)) return body(input);
    Result<SecretBytes> packets = dearmor_if_armored(input);
    if (!packets) return std::move(packets).error();
    // The dearmored bytes live only during this call, so body must finish reading them before it
    // returns.
    return body(std::span<const std::uint8_t>(*packets));
}

}  // namespace

Result<Cert> parse_cert(std::span<const std::uint8_t> input) {
    return with_packets(input, [](std::span<const std::uint8_t> packets) -> Result<Cert> {
        CertReader reader(packets);
        Result<std::optional<Cert>> first = reader.next();
        if (!first) return std::move(first).error();
        if (!first->has_value()) return Error(ErrorKind::NoCertificate, "No certificate found");
        // A second call is needed to tell one certificate from several. It also returns any
        // deferred damage, so a certificate cut short by a broken packet fails here instead of
        // being returned in part.
        Result<std::optional<Cert>> second = reader.next();
        if (!second) return std::move(second).error();
        if (second->has_value()) return Error(ErrorKind::MultipleCertificates, "More than one certificate");
        return std::move(**first);
    });
}

Result<std::vector<Cert>> parse_certs(std::span<const std::uint8_t> input) {
    return with_packets(input, [](std::span<const std::uint8_t> packets) -> Result<std::vector<Cert>> {
        CertReader reader(packets);
        std::vector<Cert> certs;
        for (;;) {
            Result<std::optional<Cert>> next = reader.next();
            // Any error, including damage deferred after good certificates, discards every
            // certificate read so far.
            if (!next) return std::move(next).error();
            if (!next->has_value()) return certs;
            certs.push_back(std::move(**next));
        }
    });
}

}  // namespace openpgp

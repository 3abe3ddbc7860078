/*
 * Parses signature packet bodies into Signature and answers questions about them from the recorded
 * offsets. parse_signature copies the body, reads the version and hands v4 and v3 bodies to
 * parse_v4 or parse_v3. Those read the fixed fields, record where the v4 subpacket areas end,
 * index each subpacket by its offset into the copied body, and read the algorithm's MPIs. When
 * reading fails, the fields that could make the signature look usable are reset and parsed stays
 * false. The accessors look up subpackets by type, mostly in the hashed area only, and read their
 * data through subpacket_body, so they depend on body staying as it was parsed.
 */
#include "openpgp/signature.hh"

#include <algorithm>
#include <cstdio>

#include "openpgp/key.hh"
#include "openpgp/packet.hh"

namespace openpgp {

namespace {

// Big-endian. Any length other than 4 gives nullopt, so a short or long time subpacket reads as
// absent.
std::optional<std::uint32_t> be32(std::span<const std::uint8_t> b) {
    if (b.size() != 4) return std::nullopt;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Subpacket area (RFC 4880 §5.2.3.1) at `area_offset` of `body`. False on any framing error.
bool parse_subpackets(std::span<const std::uint8_t> body, std::size_t area_offset, std::size_t area_size,
                      bool hashed, std::vector<Subpacket>& out) {
    // This reader's offsets are relative to the area; area_offset is added back so that
    // Subpacket::offset indexes the whole body.
    BodyReader in(body.subspan(area_offset, area_size));
    while (in.remaining() > 0) {
        std::uint8_t o1 = 0;
        std::uint32_t length = 0;
        // Cannot fail, because the loop runs only while octets remain.
        in.u8(o1);
        if (o1 < 192) {
            length = o1;
        } else if (o1 < 255) {
            std::uint8_t o2 = 0;
            if (!in.u8(o2)) return false;
            length = ((o1 - 192u) << 8) + o2 + 192u;
        } else if (!in.u32(length)) {
            return false;
        }
        const std::size_t start = in.offset();
        std::span<const std::uint8_t> bytes;
        // The length counts the type octet, so a length of zero leaves no type and is a framing
        // error. A length running past the area's end fails too.
        if (length == 0 || !in.bytes(length, bytes)) return false;
        Subpacket& sp = out.emplace_back();
        sp.type = bytes[0] & 0x7f;
        sp.critical = (bytes[0] & 0x80) != 0;
        sp.hashed = hashed;
        // The +1 skips the type octet, and size drops it likewise, so offset and size cover only
        // the subpacket's data.
        sp.offset = static_cast<std::uint32_t>(area_offset + start + 1);
        sp.size = length - 1;
    }
    return true;
}

// The number of MPIs a signature carries for each public-key algorithm; 0 marks an algorithm whose
// fields are not read.
int signature_mpi_count(std::uint8_t algorithm) {
    switch (algorithm) {
        case pk_algo::kRsa:
        case pk_algo::kRsaEncryptOnly:
        case pk_algo::kRsaSignOnly:
            return 1;
        case pk_algo::kDsa:
        case pk_algo::kEcdsa:
        case pk_algo::kEdDsa:
        case pk_algo::kElGamalEncryptOnly:
        case pk_algo::kElGamal:
            return 2;
        default:
            return 0;
    }
}

bool read_signature_mpis(BodyReader& in, Signature& sig) {
    const int count = signature_mpi_count(sig.pk_algorithm);
    bool exact = true;
    for (int i = 0; i < count; ++i) {
        std::span<const std::uint8_t> m;
        bool exact_one = false;
        if (!in.mpi(m, exact_one)) return false;
        exact = exact && exact_one;
        sig.mpis.emplace_back(m.begin(), m.end());
    }
    // With a count of 0 nothing is read, exact stays true and trailing octets are not checked.
    // Otherwise every MPI must be exact and the last one must end the body.
    sig.exact = exact && (count == 0 || in.remaining() == 0);
    return true;
}

bool parse_v4(BodyReader& in, Signature& sig) {
    std::uint16_t hashed_length = 0, unhashed_length = 0;
    std::span<const std::uint8_t> hashed, unhashed, prefix;
    // v4 order: type, public-key algorithm, hash algorithm, two length-prefixed subpacket areas,
    // the two-octet hash prefix, then the MPIs.
    if (!in.u8(sig.type) || !in.u8(sig.pk_algorithm) || !in.u8(sig.hash_algorithm)) return false;
    if (!in.u16(hashed_length) || !in.bytes(hashed_length, hashed)) return false;
    // Each area's end is recorded right after the area is read; signed_part and hashed_part cut
    // the body at these offsets.
    sig.hashed_end = in.offset();
    if (!in.u16(unhashed_length) || !in.bytes(unhashed_length, unhashed)) return false;
    sig.unhashed_end = in.offset();
    const std::size_t unhashed_offset = in.offset() - unhashed_length;
    // The hashed area is parsed first, so its subpackets precede the unhashed ones in
    // sig.subpackets.
    if (!parse_subpackets(sig.body, sig.hashed_end - hashed_length, hashed_length, true, sig.subpackets) ||
        !parse_subpackets(sig.body, unhashed_offset, unhashed_length, false, sig.subpackets)) {
        return false;
    }
    if (!in.bytes(2, prefix)) return false;
    sig.hash_prefix[0] = prefix[0];
    sig.hash_prefix[1] = prefix[1];
    return read_signature_mpis(in, sig);
}

bool parse_v3(BodyReader& in, Signature& sig) {
    std::uint8_t hashed_length = 0;
    std::uint32_t time = 0;
    std::span<const std::uint8_t> issuer, prefix;
    // The v3 hashed material is always the type plus a four-octet creation time, so any length
    // other than 5 is refused.
    if (!in.u8(hashed_length) || hashed_length != 5) return false;
    if (!in.u8(sig.type) || !in.u32(time) || !in.bytes(KeyId::kSize, issuer)) return false;
    if (!in.u8(sig.pk_algorithm) || !in.u8(sig.hash_algorithm) || !in.bytes(2, prefix)) return false;
    sig.v3_creation_time = time;
    std::array<std::uint8_t, KeyId::kSize> id{};
    // After a successful bytes call, issuer holds exactly KeyId::kSize octets, so the copy fills
    // id.
    std::copy(issuer.begin(), issuer.end(), id.begin());
    sig.v3_issuer = KeyId(id);
    sig.hash_prefix[0] = prefix[0];
    sig.hash_prefix[1] = prefix[1];
    return read_signature_mpis(in, sig);
}

// Subpacket types treated as known. A hashed critical subpacket of any other type makes
// has_unknown_critical true.
bool is_known_subpacket(std::uint8_t type) {
    switch (type) {
        case 2: case 3: case 4: case 5: case 6: case 7: case 9: case 10: case 11: case 12:
        case 16: case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 27:
        case 28: case 29: case 30: case 31: case 32: case 33:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string signature_type_name(std::uint8_t sig_type) {
    switch (sig_type) {
        case 0x00: return "binary document";
        case 0x01: return "canonical text document";
        case 0x02: return "standalone";
        case 0x10: return "generic certification";
        case 0x11: return "persona certification";
        case 0x12: return "casual certification";
        case 0x13: return "positive certification";
        case 0x18: return "subkey binding";
        case 0x19: return "primary key binding";
        case 0x1F: return "direct key";
        case 0x20: return "key revocation";
        case 0x28: return "subkey revocation";
        case 0x30: return "certification revocation";
        case 0x40: return "timestamp";
        case 0x50: return "third-party confirmation";
        default: break;
    }
    char buf[24];
    // A uint8_t prints as at most two hex digits, so the text always fits in buf.
    std::snprintf(buf, sizeof buf, "unknown (0x%02X)", sig_type);
    return buf;
}

Signature parse_signature(std::span<const std::uint8_t> body) {
    Signature sig;
    // The body is copied so that Subpacket offsets and subpacket_body stay valid after the
    // caller's buffer is gone.
    sig.body.assign(body.begin(), body.end());
    BodyReader in(sig.body);
    // An empty body gives parsed false and version 0.
    if (!in.u8(sig.version)) return sig;
    bool ok = false;
    if (sig.version == 4) {
        ok = parse_v4(in, sig);
    } else if (sig.version == 3) {
        ok = parse_v3(in, sig);
    } else if (sig.body.size() > 1) {
        sig.type = sig.body[1];  // v5 keeps the type second; callers only name it
    }
    if (!ok) {
        // Keep what names the signature; drop anything that suggests it could be used.
        sig.subpackets.clear();
        sig.mpis.clear();
        sig.hashed_end = 0;
        sig.unhashed_end = 0;
        sig.exact = false;
        sig.v3_creation_time.reset();
        sig.v3_issuer.reset();
    }
    // version, type, pk_algorithm, hash_algorithm and hash_prefix keep whatever was read before a
    // failure; only parsed tells whether they are complete.
    sig.parsed = ok;
    return sig;
}

const Subpacket* Signature::hashed_subpacket(std::uint8_t subpacket_type) const {
    for (const Subpacket& sp : subpackets) {
        if (sp.hashed && sp.type == subpacket_type) return &sp;
    }
    return nullptr;
}

std::optional<std::uint32_t> Signature::creation_time() const {
    if (version == 3) return v3_creation_time;
    const Subpacket* sp = hashed_subpacket(subpacket::kCreationTime);
    // A creation-time subpacket whose data is not exactly four octets reads as absent.
    return sp ? be32(subpacket_body(*sp)) : std::nullopt;
}

std::optional<std::uint32_t> Signature::expiration_time() const {
    const Subpacket* sp = hashed_subpacket(subpacket::kExpirationTime);
    return sp ? be32(subpacket_body(*sp)) : std::nullopt;
}

std::optional<std::uint32_t> Signature::key_expiration_time() const {
    const Subpacket* sp = hashed_subpacket(subpacket::kKeyExpirationTime);
    return sp ? be32(subpacket_body(*sp)) : std::nullopt;
}

std::optional<std::uint8_t> Signature::key_flags() const {
    const Subpacket* sp = hashed_subpacket(subpacket::kKeyFlags);
    if (!sp) return std::nullopt;
    // A key-flags subpacket that is present but empty reads as 0, which differs from an absent
    // one.
    return sp->size == 0 ? std::uint8_t{0} : subpacket_body(*sp)[0];
}

bool Signature::primary_user_id() const {
    const Subpacket* sp = hashed_subpacket(subpacket::kPrimaryUserId);
    // A primary-user-ID subpacket that is present but empty counts as not primary.
    return sp && sp->size != 0 && subpacket_body(*sp)[0] != 0;
}

std::optional<RevocationReason> Signature::revocation_reason() const {
    const Subpacket* sp = hashed_subpacket(subpacket::kReasonForRevocation);
    if (!sp || sp->size == 0) return std::nullopt;
    const std::span<const std::uint8_t> data = subpacket_body(*sp);
    // The first octet is the code and the rest is the reason. A one-octet subpacket gives an empty
    // reason.
    return RevocationReason{data[0], {data.begin() + 1, data.end()}};
}

std::vector<KeyHandle> Signature::issuers() const {
    std::vector<KeyHandle> out;
    if (version == 3) {
        if (v3_issuer) out.emplace_back(*v3_issuer);
        return out;
    }
    for (const Subpacket& sp : subpackets) {  // hashed ones come first by construction
        const std::span<const std::uint8_t> data = subpacket_body(sp);
        // Fingerprint subpackets with nothing after their first octet are skipped, and issuer
        // subpackets of the wrong size are skipped too.
        if (sp.type == subpacket::kIssuerFingerprint && data.size() > 1) {  // version, fingerprint
            out.emplace_back(KeyHandle::Kind::Fingerprint, std::vector<std::uint8_t>(data.begin() + 1, data.end()));
        } else if (sp.type == subpacket::kIssuer && data.size() == KeyId::kSize) {
            out.emplace_back(KeyHandle::Kind::KeyId, std::vector<std::uint8_t>(data.begin(), data.end()));
        }
    }
    return out;
}

// Unlike the hashed-only getters, this and embedded_signature search both areas; the first match
// in subpacket order wins.
std::optional<KeyId> Signature::issuer_key_id() const {
    if (version == 3) return v3_issuer;
    for (const Subpacket& sp : subpackets) {
        if (sp.type == subpacket::kIssuer && sp.size == KeyId::kSize) {
            const std::span<const std::uint8_t> data = subpacket_body(sp);
            std::array<std::uint8_t, KeyId::kSize> id{};
            std::copy(data.begin(), data.end(), id.begin());
            return KeyId(id);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Signature::embedded_signature() const {
    for (const Subpacket& sp : subpackets) {
        if (sp.type == subpacket::kEmbeddedSignature) {
            const std::span<const std::uint8_t> data = subpacket_body(sp);
            return std::vector<std::uint8_t>(data.begin(), data.end());
        }
    }
    return std::nullopt;
}

bool Signature::has_unknown_critical() const {
    for (const Subpacket& sp : subpackets) {
        if (sp.hashed && sp.critical && !is_known_subpacket(sp.type)) return true;
    }
    return false;
}

bool Signature::has_revocation_key() const {
    for (const Subpacket& sp : subpackets) {
        // Either area counts, not just the hashed one.
        if (sp.type == subpacket::kRevocationKey) return true;
    }
    return false;
}

bool Signature::may_be_issued_by(const Key& key) const {
    const std::vector<KeyHandle> named = issuers();
    // A signature that names no issuer cannot be ruled out by name.
    if (named.empty()) return true;
    const KeyHandle fpr(key.fingerprint);
    const KeyHandle id(key.key_id);
    // A match on either the fingerprint or the key ID against any named issuer is enough.
    return std::any_of(named.begin(), named.end(), [&](const KeyHandle& h) { return h == fpr || h == id; });
}

std::vector<std::uint8_t> Signature::signed_part() const {
    // Opaque, v3 and other-version signatures are returned whole. The size check keeps a body
    // changed after parsing from being cut at stale offsets.
    if (!parsed || version != 4 || unhashed_end > body.size()) return body;
    // This drops body[hashed_end, unhashed_end), which is the two-octet unhashed length plus the
    // unhashed area. With hashed_end 30 and unhashed_end 42, the 12 octets at 30..41 go, and the
    // hash prefix and MPIs follow octet 29.
    std::vector<std::uint8_t> out(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(hashed_end));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(unhashed_end), body.end());
    return out;
}

std::span<const std::uint8_t> Signature::hashed_part() const {
    const std::span<const std::uint8_t> all(body);
    if (!parsed) return {};
    if (version == 4) return hashed_end <= all.size() ? all.first(hashed_end) : std::span<const std::uint8_t>();
    // In a v3 body the version is at 0 and the hashed length (5) at 1, with type and time at 2..6,
    // so at least 7 octets are needed.
    return all.size() >= 7 ? all.subspan(2, 5) : std::span<const std::uint8_t>();  // v3: type and time
}

}  // namespace openpgp

/*
 * Walks the top-level packets of a message up to the header of its first encryption container,
 * counting SKESKs, collecting version 3 PKESKs with the place of their key ID and, for ECDH, their
 * ephemeral point, and flagging any other packet on the way. ends_with_container reads only the
 * container's framing again, from the offset the scan recorded, to see whether anything follows
 * it. pkesk_algorithm_fits and pkesk_fits_key then decide which keys are worth unlocking for each
 * collected PKESK.
 */
#include "openpgp/scan.hh"

#include <algorithm>
#include <array>

#include "openpgp/key.hh"
#include "openpgp/packet.hh"
#include "openpgp/verify.hh"

namespace openpgp {

namespace {

// Other PKESK versions, and version 3 bodies too short for the fixed part, fall through both
// branches below: they are neither listed nor flagged as other packets.
constexpr std::uint8_t kPkeskVersion = 3;
// Version octet, key ID, algorithm octet.
constexpr std::size_t kPkeskFixedSize = 1 + KeyId::kSize + 1;

// Compressed and literal data are not containers here, so in front of a container they set
// other_packets.
bool is_container(std::uint8_t packet_tag) {
    return packet_tag == tag::kSymmetricData || packet_tag == tag::kSeipd || packet_tag == tag::kAead;
}

}  // namespace

MessageScan scan_message(std::span<const std::uint8_t> message) {
    MessageScan scan;
    PacketReader reader(message);
    for (;;) {
        // A container counts by its header: a body cut short is RNP's to report.
        if (const std::optional<std::uint8_t> next_tag = reader.peek_tag(); next_tag && is_container(*next_tag)) {
            scan.has_container = true;
            scan.container_offset = reader.offset();
            return scan;
        }
        // A framing error and the clean end are treated alike: the scan returns what it collected
        // so far and never fails.
        Result<std::optional<PacketSpan>> next = reader.next_span();
        if (!next || !next->has_value()) return scan;
        const PacketSpan& packet = **next;
        if (packet.tag == tag::kSkesk) {
            ++scan.skesk_count;
        } else if (packet.tag == tag::kPkesk && packet.body.size() >= kPkeskFixedSize &&
                   packet.body[0] == kPkeskVersion) {
            std::array<std::uint8_t, KeyId::kSize> id{};
            std::copy_n(packet.body.begin() + 1, KeyId::kSize, id.begin());
            // key_id_offset skips the version octet. For example, a PKESK whose 2-octet header
            // starts at offset 0 has its body at 2 and its key ID at 3.
            const auto body_offset = static_cast<std::size_t>(packet.body.data() - message.data());
            PkeskEntry entry{KeyId(id), packet.body[1 + KeyId::kSize], body_offset + 1,
                             packet.body.subspan(kPkeskFixedSize), {}};
            BodyReader fields(entry.fields);
            std::span<const std::uint8_t> point;
            // The ephemeral point is the first MPI after the algorithm octet; when it does not
            // read, ecdh_point stays empty.
            if (entry.algorithm == pk_algo::kEcdh && fields.mpi(point)) entry.ecdh_point.assign(point.begin(), point.end());
            scan.pkesks.push_back(std::move(entry));
        } else if (packet.tag != tag::kPkesk && packet.tag != tag::kMarker) {
            scan.other_packets = true;
        }
    }
}

bool ends_with_container(std::span<const std::uint8_t> message, const MessageScan& scan) {
    // With no container, or a recorded offset outside this message, there is nothing to
    // contradict.
    if (!scan.has_container || scan.container_offset > message.size()) return true;
    // Only the framing is read: the chunks of a body in partial lengths, not the body.
    PacketReader reader(message.subspan(scan.container_offset));
    Result<std::optional<PacketSpan>> container = reader.next_span();
    // A container whose framing fails counts as ending the message; otherwise the message ends
    // with it only when the reader stands at the end right after it.
    return !container || reader.at_end();
}

bool pkesk_algorithm_fits(std::uint8_t pkesk_algorithm, std::uint8_t key_algorithm) noexcept {
    // Kind 0 marks algorithms that open no PKESK. The check below requires a nonzero kind, so two
    // unknown algorithms never fit each other; PKESK algorithm 2 with key algorithm 1 fits, since
    // both are kind 1.
    const auto kind = [](std::uint8_t algorithm) {
        switch (algorithm) {
            case pk_algo::kRsa:
            case pk_algo::kRsaEncryptOnly: return 1;
            case pk_algo::kEcdh: return 2;
            case pk_algo::kElGamalEncryptOnly:
            case pk_algo::kElGamal: return 3;
            default: return 0;
        }
    };
    return kind(pkesk_algorithm) != 0 && kind(pkesk_algorithm) == kind(key_algorithm);
}

bool pkesk_fits_key(const PkeskEntry& pkesk, const Key& key) {
    if (!pkesk_algorithm_fits(pkesk.algorithm, key.algorithm)) return false;
    // Keys other than ECDH pass on their algorithm alone; ECDH keys also need the PKESK's point to
    // be usable on the key's curve.
    return key.algorithm != pk_algo::kEcdh || usable_ecdh_point(key.fields.curve_oid, pkesk.ecdh_point);
}

}  // namespace openpgp

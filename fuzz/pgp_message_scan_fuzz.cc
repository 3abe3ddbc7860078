// Scans arbitrary bytes as an incoming message, binary in place or armored after decoding.
// Beyond "no crash and no read past a length" it checks that every PKESK's key-ID field lies
// inside the message and holds the key ID reported, that its fields follow the key ID and
// algorithm octet inside the message, and that reading packets in place agrees with reading
// them as copies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "openpgp/armor.hh"
#include "openpgp/packet.hh"
#include "openpgp/scan.hh"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_scan(std::span<const std::uint8_t> message) {
    const openpgp::MessageScan scan = openpgp::scan_message(message);
    for (const openpgp::PkeskEntry& p : scan.pkesks) {
        check(p.key_id_offset <= message.size() && message.size() - p.key_id_offset >= openpgp::KeyId::kSize);
        check(std::equal(p.recipient.bytes().begin(), p.recipient.bytes().end(), message.begin() + p.key_id_offset));
        check(p.fields.data() == message.data() + p.key_id_offset + openpgp::KeyId::kSize + 1);
        check(p.fields.data() + p.fields.size() <= message.data() + message.size());
    }

    openpgp::PacketReader in_place(message), copying(message);
    for (;;) {
        auto span = in_place.next_span();
        auto packet = copying.next();
        check(span.ok() == packet.ok());
        if (!span.ok()) break;
        check(span->has_value() == packet->has_value());
        if (!span->has_value()) break;
        const openpgp::PacketSpan& s = **span;
        check((*packet)->tag == s.tag);
        check(s.body.empty() || (s.body.data() >= message.data() && s.body.data() + s.body.size() <= message.data() + message.size()));
        if (!s.partial) check(std::equal(s.body.begin(), s.body.end(), (*packet)->body.begin(), (*packet)->body.end()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (!openpgp::looks_armored(input)) {
        check_scan(input);
        return 0;
    }
    openpgp::Result<openpgp::Armored> armored = openpgp::armor_decode(input);
    if (armored) check_scan(armored->data);
    return 0;
}

// A small header/body MIME form and the toy codecs of the synchronisation and distribution
// protocols. Both only need to round-trip what this engine writes.
#include "engine_internal.hh"

#include <cctype>
#include <cstring>
#include <strings.h>

using namespace tavo_engine;

namespace {

// Header values are kept on one line: backslash, CR and LF are escaped.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescape_value(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char c = text[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string mailbox(const Tavo_identity *ident) {
    std::string address = ident->address ? ident->address : "";
    if (!ident->username || !*ident->username) return escape_value(address);
    return escape_value(ident->username) + " <" + escape_value(address) + ">";
}

std::string mailboxes(const identity_list *list) {
    std::string out;
    for (; list; list = list->next) {
        if (!list->ident) continue;
        if (!out.empty()) out += ", ";
        out += mailbox(list->ident);
    }
    return out;
}

Tavo_identity *parse_mailbox(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    size_t open = text.rfind('<');
    if (open != std::string_view::npos && !text.empty() && text.back() == '>') {
        std::string_view name = text.substr(0, open);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        std::string address = unescape_value(text.substr(open + 1, text.size() - open - 2));
        std::string username = unescape_value(name);
        return new_identity(address.c_str(), nullptr, nullptr,
                            username.empty() ? nullptr : username.c_str());
    }
    std::string address = unescape_value(text);
    return new_identity(address.c_str(), nullptr, nullptr, nullptr);
}

// Parses "a, b <c>" into a list; false when out of memory.
bool parse_mailboxes(std::string_view text, identity_list **out) {
    IdentityListPtr list;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(", ", start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view part = text.substr(start, comma - start);
        if (!part.empty()) {
            IdentityPtr ident(parse_mailbox(part));
            if (!ident) return false;
            identity_list *node = identity_list_add(list.get(), ident.get());
            if (!node) return false;
            ident.release();
            if (!list) list.reset(node);
        }
        start = comma + 2;
    }
    free_identity_list(*out);
    *out = list.release();
    return true;
}

bool set_text(char **field, const std::string &value) {
    char *copy = copy_string(value);
    if (!copy) return false;
    free(*field);
    *field = copy;
    return true;
}

// Applies one header line to msg; false when out of memory.
bool apply_header(message *msg, std::string_view name, std::string_view raw) {
    std::string value = unescape_value(raw);
    auto is = [&](const char *n) {
        return name.size() == strlen(n) && strncasecmp(name.data(), n, name.size()) == 0;
    };
    if (is("Message-ID")) return set_text(&msg->id, value);
    if (is("Subject")) return set_text(&msg->shortmsg, value);
    if (is("From")) {
        Tavo_identity *from = parse_mailbox(raw);
        if (!from) return false;
        free_identity(msg->from);
        msg->from = from;
        return true;
    }
    if (is("To")) return parse_mailboxes(raw, &msg->to);
    if (is("Cc")) return parse_mailboxes(raw, &msg->cc);
    if (is("Bcc")) return parse_mailboxes(raw, &msg->bcc);
    if (is("Reply-To")) return parse_mailboxes(raw, &msg->reply_to);
    std::string key(name);
    StringPairPtr pair(new_stringpair(key.c_str(), value.c_str()));
    if (!pair) return false;
    stringpair_list_t *node = stringpair_list_add(msg->opt_fields, pair.get());
    if (!node) return false;
    pair.release();
    if (!msg->opt_fields) msg->opt_fields = node;
    return true;
}

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Toy codecs: the binary form is a tag byte and the payload; the text form wraps the payload
// in hexadecimal between <Tag> and </Tag>.
TAVO_STATUS binary_to_text(const char *fn, char tag, const char *name, TAVO_STATUS malformed,
                           const char *data, size_t size, char **xer) {
    const char *first = data && size >= 7 ? data : nullptr; // data need not end in NUL
    if (auto st = begin_call(nullptr, fn, first, LogArgs().num("size", static_cast<long long>(size))))
        return *st;
    if (!xer) return TAVO_ILLEGAL_VALUE;
    if (!data || size < 1 || data[0] != tag) return malformed;
    static const char digits[] = "0123456789abcdef";
    std::string text = std::string("<") + name + ">";
    for (size_t i = 1; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    text += std::string("</") + name + ">\n";
    char *out = copy_string(text);
    if (!out) return TAVO_OUT_OF_MEMORY;
    *xer = out;
    return TAVO_STATUS_OK;
}

TAVO_STATUS text_to_binary(const char *fn, char tag, const char *name, TAVO_STATUS malformed,
                           const char *xer, char **data, size_t *size) {
    if (auto st = begin_call(nullptr, fn, xer, LogArgs().text("xer", xer))) return *st;
    if (!xer || !data || !size) return TAVO_ILLEGAL_VALUE;
    std::string_view text(xer);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    std::string open = std::string("<") + name + ">", close = std::string("</") + name + ">";
    if (text.size() < open.size() + close.size() || text.substr(0, open.size()) != open ||
        text.substr(text.size() - close.size()) != close)
        return malformed;
    std::string_view hex = text.substr(open.size(), text.size() - open.size() - close.size());
    if (hex.size() % 2) return malformed;
    std::string bytes(1, tag);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return malformed;
        bytes += static_cast<char>(hi * 16 + lo);
    }
    char *out = copy_bytes(bytes.data(), bytes.size());
    if (!out) return TAVO_OUT_OF_MEMORY;
    *data = out;
    *size = bytes.size();
    return TAVO_STATUS_OK;
}

} // namespace

extern "C" {

TAVO_STATUS mime_encode_message(const message *msg, bool omit_fields, char **mimetext,
                                bool has_Tavo_msg_attachment) {
    (void)has_Tavo_msg_attachment;
    if (auto st = begin_call(nullptr, "mime_encode_message", text_of(msg),
                             LogArgs().msg("msg", msg).flag("omit_fields", omit_fields)))
        return *st;
    if (!msg || !mimetext) return TAVO_ILLEGAL_VALUE;
    std::string text;
    if (msg->id) text += "Message-ID: " + escape_value(msg->id) + "\n";
    if (msg->from) text += "From: " + mailbox(msg->from) + "\n";
    if (std::string to = mailboxes(msg->to); !to.empty()) text += "To: " + to + "\n";
    if (std::string cc = mailboxes(msg->cc); !cc.empty()) text += "Cc: " + cc + "\n";
    if (std::string bcc = mailboxes(msg->bcc); !bcc.empty()) text += "Bcc: " + bcc + "\n";
    if (std::string reply_to = mailboxes(msg->reply_to); !reply_to.empty())
        text += "Reply-To: " + reply_to + "\n";
    if (msg->shortmsg) text += "Subject: " + escape_value(msg->shortmsg) + "\n";
    for (const stringpair_list_t *n = msg->opt_fields; n; n = n->next)
        if (n->value && n->value->key)
            text += std::string(n->value->key) + ": " +
                    escape_value(n->value->value ? n->value->value : "") + "\n";
    text += "\n";
    if (msg->longmsg) text += msg->longmsg;
    char *out = copy_string(text);
    if (!out) return TAVO_OUT_OF_MEMORY;
    *mimetext = out;
    return TAVO_STATUS_OK;
}

TAVO_STATUS mime_decode_message(const char *mimetext, size_t size, message **msg,
                                bool *has_possible_Tavo_msg) {
    const char *in_band = mimetext && size >= 7 ? mimetext : nullptr; // need not end in NUL
    if (auto st = begin_call(nullptr, "mime_decode_message", in_band,
                             LogArgs().num("size", static_cast<long long>(size))))
        return *st;
    if (!mimetext || !msg) return TAVO_ILLEGAL_VALUE;
    std::string_view text(mimetext, size);
    MessagePtr out(new_message(TAVO_dir_incoming));
    if (!out) return TAVO_OUT_OF_MEMORY;
    size_t pos = 0;
    // Without a header in the first line, everything is body.
    size_t first_end = text.find('\n');
    std::string_view first = text.substr(0, first_end);
    bool has_headers = first.empty() || first == "\r" || first.find(':') != std::string_view::npos;
    while (has_headers && pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (!apply_header(out.get(), line.substr(0, colon), value)) return TAVO_OUT_OF_MEMORY;
    }
    if (pos < text.size()) {
        std::string_view body = text.substr(pos);
        out->longmsg = copy_bytes(body.data(), body.size());
        if (!out->longmsg) return TAVO_OUT_OF_MEMORY;
    }
    if (has_possible_Tavo_msg) *has_possible_Tavo_msg = false;
    *msg = out.release();
    return TAVO_STATUS_OK;
}

TAVO_STATUS PER_to_XER_Sync_msg(const char *data, size_t size, char **xer) {
    return binary_to_text("PER_to_XER_Sync_msg", 'S', "Sync", TAVO_SYNC_ILLEGAL_MESSAGE, data,
                          size, xer);
}

TAVO_STATUS PER_to_XER_Distribution_msg(const char *data, size_t size, char **xer) {
    return binary_to_text("PER_to_XER_Distribution_msg", 'D', "Distribution",
                          TAVO_DISTRIBUTION_ILLEGAL_MESSAGE, data, size, xer);
}

TAVO_STATUS XER_to_PER_Sync_msg(const char *xer, char **data, size_t *size) {
    return text_to_binary("XER_to_PER_Sync_msg", 'S', "Sync", TAVO_SYNC_ILLEGAL_MESSAGE, xer,
                          data, size);
}

TAVO_STATUS XER_to_PER_Distribution_msg(const char *xer, char **data, size_t *size) {
    return text_to_binary("XER_to_PER_Distribution_msg", 'D', "Distribution",
                          TAVO_DISTRIBUTION_ILLEGAL_MESSAGE, xer, data, size);
}

} // extern "C"

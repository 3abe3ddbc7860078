// A small header/body MIME form and the toy codecs of the synchronisation and distribution
// protocols. Both only need to round-trip what this engine writes.
//
// MIME: a text/html body becomes longmsg_formatted. A multipart body (Content-Type multipart/*
// with a boundary) is split into parts without transfer encodings: the first part is the body,
// a text/html part without a file name the formatted body, every other part an attachment with
// its media type and file name. Encoding writes a message with a formatted body or attachments
// back in that form.
#include "engine_internal.hh"

#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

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

// Header names compare without regard to case.
bool header_is(std::string_view name, const char *wanted) {
    return name.size() == strlen(wanted) && strncasecmp(name.data(), wanted, name.size()) == 0;
}

// Applies one header line to msg; false when out of memory.
bool apply_header(message *msg, std::string_view name, std::string_view raw) {
    std::string value = unescape_value(raw);
    auto is = [name](const char *wanted) { return header_is(name, wanted); };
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
    if (is("Content-Type")) return true; // the body's structure, read by the caller
    std::string key(name);
    StringPairPtr pair(new_stringpair(key.c_str(), value.c_str()));
    if (!pair) return false;
    stringpair_list_t *node = stringpair_list_add(msg->opt_fields, pair.get());
    if (!node) return false;
    pair.release();
    if (!msg->opt_fields) msg->opt_fields = node;
    return true;
}

// The media type of a Content-Type value in lower case, without parameters.
std::string media_type(std::string_view value) {
    std::string_view type = value.substr(0, value.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    std::string lower;
    for (char c : type) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The value of parameter `name` (name="value" or name=value) in a header value; "" if absent.
std::string header_parameter(std::string_view value, std::string_view name) {
    for (size_t pos = value.find(';'); pos != std::string_view::npos; pos = value.find(';', pos)) {
        std::string_view rest = value.substr(++pos);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest.size() <= name.size() || rest[name.size()] != '=' ||
            strncasecmp(rest.data(), name.data(), name.size()) != 0)
            continue;
        rest.remove_prefix(name.size() + 1);
        if (!rest.empty() && rest.front() == '"') {
            rest.remove_prefix(1);
            return std::string(rest.substr(0, rest.find('"')));
        }
        return std::string(rest.substr(0, rest.find(';')));
    }
    return {};
}

// One header line "Name: value" (CR removed) split at its colon; false for a line without one.
bool split_header(std::string_view line, std::string_view *name, std::string_view *value) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    *name = line.substr(0, colon);
    *value = line.substr(colon + 1);
    if (!value->empty() && value->front() == ' ') value->remove_prefix(1);
    return true;
}

// Calls on_header(name, value) for each header line of `text` up to the first empty line, until
// it returns false; returns where the body starts, or npos when on_header stopped.
template <class OnHeader>
size_t read_headers(std::string_view text, OnHeader &&on_header) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos), name, value;
        pos = end + 1;
        if (line.empty() || line == "\r") break;
        if (split_header(line, &name, &value) && !on_header(name, value)) return std::string_view::npos;
    }
    return pos;
}

// A body part: its headers up to the first empty line, then its content.
struct Part {
    std::string type = "text/plain";
    std::string filename;
    std::string_view content;
};

Part parse_part(std::string_view text) {
    Part part;
    const size_t pos = read_headers(text, [&part](std::string_view name, std::string_view value) {
        if (header_is(name, "Content-Type")) {
            part.type = media_type(value);
            if (part.filename.empty()) part.filename = header_parameter(value, "name");
        } else if (header_is(name, "Content-Disposition")) {
            std::string filename = header_parameter(value, "filename");
            if (!filename.empty()) part.filename = filename;
        }
        return true;
    });
    part.content = pos < text.size() ? text.substr(pos) : std::string_view();
    return part;
}

// The parts of a multipart body between "--boundary" lines, up to "--boundary--"; the line
// break before a delimiter belongs to the delimiter.
std::vector<Part> split_parts(std::string_view body, const std::string &boundary) {
    const std::string delimiter = "--" + boundary;
    std::vector<Part> parts;
    size_t start = std::string_view::npos;
    bool closed = false;
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, delimiter.size()) == delimiter) {
            std::string_view rest = line.substr(delimiter.size());
            if (start != std::string_view::npos) {
                size_t stop = pos > start ? pos - 1 : start;
                if (stop > start && body[stop - 1] == '\r') --stop;
                parts.push_back(parse_part(body.substr(start, stop - start)));
            }
            if (rest == "--") {
                closed = true;
                break;
            }
            start = end + 1;
        }
        pos = end + 1;
    }
    if (!closed && start < body.size()) parts.push_back(parse_part(body.substr(start)));
    return parts;
}

// Sets *field to a copy of text unless text is empty; false when out of memory.
bool set_body(char **field, std::string_view text) {
    if (text.empty()) return true;
    char *copy = copy_bytes(text.data(), text.size());
    if (!copy) return false;
    free(*field);
    *field = copy;
    return true;
}

// Files the parts of a multipart body into msg: the first part is the body (longmsg, or
// longmsg_formatted for text/html), the first text/html part without a file name the
// formatted body, every other part one attachment. false when out of memory.
bool apply_parts(message *msg, const std::vector<Part> &parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part &part = parts[i];
        const bool html = part.type == "text/html" && part.filename.empty();
        if (i == 0 && !html) {
            if (!set_body(&msg->longmsg, part.content)) return false;
            continue;
        }
        if (html && !msg->longmsg_formatted) {
            if (!set_body(&msg->longmsg_formatted, part.content)) return false;
            continue;
        }
        char *data = copy_bytes(part.content.data(), part.content.size());
        if (!data) return false;
        bloblist_t *node = bloblist_add(msg->attachments, data, part.content.size(),
                                        part.type.c_str(),
                                        part.filename.empty() ? nullptr : part.filename.c_str());
        if (!node) {
            free(data);
            return false;
        }
        if (!msg->attachments) msg->attachments = node;
    }
    return true;
}

// The body of msg in MIME form: the Content-Type header line (none for a plain text body)
// and the text after the empty line.
struct EncodedBody {
    std::string content_type;
    std::string text;
};

EncodedBody encode_body(const message *msg) {
    const std::string plain = msg->longmsg ? msg->longmsg : "";
    const std::string html = msg->longmsg_formatted ? msg->longmsg_formatted : "";
    if (!msg->attachments && html.empty()) return {"", plain};
    if (!msg->attachments && plain.empty()) return {"text/html", html};

    struct Out {
        std::string type, filename;
        std::string_view content;
    };
    std::vector<Out> parts;
    if (!plain.empty() || html.empty()) parts.push_back({"text/plain", "", plain});
    if (!html.empty()) parts.push_back({"text/html", "", html});
    for (const bloblist_t *n = msg->attachments; n; n = n->next) {
        if (!n->value) continue;
        parts.push_back({n->mime_type && *n->mime_type ? n->mime_type : "application/octet-stream",
                         n->filename ? n->filename : "", std::string_view(n->value, n->size)});
    }
    // A boundary that no part contains.
    std::string boundary;
    for (unsigned n = 0;; ++n) {
        boundary = "tavo-part-" + std::to_string(n);
        bool used = false;
        for (const Out &part : parts) used = used || part.content.find(boundary) != std::string_view::npos;
        if (!used) break;
    }
    std::string text;
    for (const Out &part : parts) {
        text += "--" + boundary + "\nContent-Type: " + part.type + "\n";
        if (!part.filename.empty())
            text += "Content-Disposition: attachment; filename=\"" + part.filename + "\"\n";
        text += "\n";
        text += part.content;
        text += "\n";
    }
    text += "--" + boundary + "--\n";
    return {"multipart/mixed; boundary=\"" + boundary + "\"", text};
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
    EncodedBody body = encode_body(msg);
    if (!body.content_type.empty()) text += "Content-Type: " + body.content_type + "\n";
    text += "\n";
    text += body.text;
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
    std::string content_type;
    // Without a header in the first line, everything is body.
    size_t first_end = text.find('\n');
    std::string_view first = text.substr(0, first_end);
    bool has_headers = first.empty() || first == "\r" || first.find(':') != std::string_view::npos;
    size_t pos = 0;
    if (has_headers) {
        pos = read_headers(text, [&](std::string_view name, std::string_view value) {
            if (header_is(name, "Content-Type")) content_type = value;
            return apply_header(out.get(), name, value);
        });
        if (pos == std::string_view::npos) return TAVO_OUT_OF_MEMORY;
    }
    std::string_view body = pos < text.size() ? text.substr(pos) : std::string_view();
    const std::string type = media_type(content_type);
    const std::string boundary = header_parameter(content_type, "boundary");
    if (type.rfind("multipart/", 0) == 0 && !boundary.empty()) {
        if (!apply_parts(out.get(), split_parts(body, boundary))) return TAVO_OUT_OF_MEMORY;
    } else if (!set_body(type == "text/html" ? &out->longmsg_formatted : &out->longmsg, body)) {
        return TAVO_OUT_OF_MEMORY;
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

/*
 * Implements the Python class Identity: a shared handle on one engine identity record. Text
 * getters read through str_attr; setters write through the field helpers, which normalise the text
 * and replace the field only after the new value exists. Every setter and engine method goes
 * through record(), which rejects an Identity without a record, while the const getters read such
 * an Identity as empty. Engine methods use Adapter::session() and turn statuses into exceptions
 * with _throw_status. def_identity_class registers the constructor, properties, methods and the
 * TAVO_OWN_USERID attribute with Boost.Python.
 */
#include "identity.hh"

#include <cstring>
#include <new>
#include <stdexcept>

#include <boost/python/args.hpp>
#include <boost/python/class.hpp>
#include <boost/python/init.hpp>

#include "engine_handles.hh"
#include "fields.hh"
#include "identity_api.hh"
#include "session.hh"
#include "status.hh"
#include "text.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

// new_identity takes address, fpr, user_id and username in that order, unlike this constructor's
// parameters.
Identity::Identity(const std::string& address, const std::string& username,
                   const std::string& user_id, const std::string& fpr, int comm_type,
                   const std::string& lang, unsigned flags)
    : _ident(new_identity(address.c_str(), fpr.c_str(), user_id.c_str(), username.c_str()),
             free_identity)
{
    if (!_ident)
        throw std::bad_alloc();
    _ident->comm_type = static_cast<TAVO_comm_type>(comm_type);
    _ident->flags = flags;
    // The lang setter runs last. If it throws, _ident is already constructed, so its shared
    // pointer frees the new record as the exception leaves the constructor.
    this->lang(lang);
}

Identity::Identity(Tavo_identity* ident) : _ident(ident, free_identity) {}

Identity::operator Tavo_identity*()
{
    // Shares record()'s check, so engine calls that need a mutable record raise ValueError for an
    // Identity without one.
    return &record();
}

Identity::operator const Tavo_identity*() const
{
    if (!_ident)
        throw std::invalid_argument("identity has no record");
    return _ident.get();
}

Tavo_identity& Identity::record()
{
    if (!_ident)
        throw std::invalid_argument("identity has no record");
    return *_ident;
}

std::string Identity::_repr() const
{
    // Arguments appear in the Python constructor's order, with flags omitted. Address alice@x,
    // username Alice, lang en and the rest empty give Identity('alice@x', 'Alice', '', '', 0,
    // 'en').
    return "Identity(" + repr(address()) + ", " + repr(username()) + ", " + repr(user_id()) +
           ", " + repr(fpr()) + ", " + std::to_string(comm_type()) + ", " + repr(lang()) + ")";
}

std::string Identity::_str() const
{
    const std::string addr = address();
    // Without an address the result is empty even when a username is set. Address alice@x with
    // username Alice gives "Alice <alice@x>"; with no username it gives just "alice@x".
    if (addr.empty())
        return "";
    const std::string name = username();
    return name.empty() ? addr : name + " <" + addr + ">";
}

std::string Identity::address() const
{
    // Passes null for an Identity without a record, so str_attr reads it as the empty text instead
    // of raising.
    return str_attr(_ident ? _ident->address : nullptr);
}

void Identity::address(const std::string& value)
{
    str_attr(record().address, value);
}

std::string Identity::fpr() const
{
    return str_attr(_ident ? _ident->fpr : nullptr);
}

void Identity::fpr(const std::string& value)
{
    str_attr(record().fpr, value);
}

std::string Identity::user_id() const
{
    return str_attr(_ident ? _ident->user_id : nullptr);
}

void Identity::user_id(const std::string& value)
{
    str_attr(record().user_id, value);
}

std::string Identity::username() const
{
    return str_attr(_ident ? _ident->username : nullptr);
}

void Identity::username(const std::string& value)
{
    Tavo_identity& ident = record();
    // record() runs first, so a missing record raises before the length check. The check counts
    // UTF-8 bytes of the value as given, before normalisation: "Bob" (3 bytes) is refused, while
    // the empty text passes and clears the name.
    if (!value.empty() && value.size() < 5)
        throw std::length_error("username must be at least 5 characters");
    str_attr(ident.username, value);
}

std::string Identity::lang() const
{
    if (!_ident)
        return "";
    // strnlen is bounded by the array size, so the read stops at the end of lang even when the
    // array holds no terminator.
    return std::string(_ident->lang, strnlen(_ident->lang, sizeof _ident->lang));
}

void Identity::lang(const std::string& value)
{
    Tavo_identity& ident = record();
    if (value.empty()) {
        // Zeroes every byte of the array, so the getter's strnlen returns 0.
        std::memset(ident.lang, 0, sizeof ident.lang);
        return;
    }
    // Bytes are counted, so "de" is stored while "deu" or "d" raises. The third byte is then set
    // to 0 so the stored code is terminated.
    if (value.size() != 2)
        throw std::length_error("length of lang must be 2");
    std::memcpy(ident.lang, value.data(), 2);
    ident.lang[2] = '\0';
}

int Identity::comm_type() const
{
    return _ident ? static_cast<int>(_ident->comm_type) : 0;
}

void Identity::comm_type(int value)
{
    // Any int is cast to the engine's comm type without a range check.
    record().comm_type = static_cast<TAVO_comm_type>(value);
}

unsigned Identity::flags() const
{
    return _ident ? _ident->flags : 0;
}

void Identity::flags(unsigned value)
{
    record().flags = value;
}

int Identity::rating()
{
    Tavo_identity& ident = record();
    // A record without an address is refused before the engine is called. rating starts as
    // TAVO_rating_undefined and is read only after the status check has passed.
    if (!ident.address)
        throw std::invalid_argument("address must be given");
    TAVO_rating rating = TAVO_rating_undefined;
    _throw_status(identity_rating(Adapter::session(), &ident, &rating));
    return static_cast<int>(rating);
}

TAVO_color Identity::color()
{
    // Goes through rating(), so it has the same address check and engine call, then maps the
    // rating with color_from_rating.
    return color_from_rating(static_cast<TAVO_rating>(rating()));
}

bool Identity::is_Tavo_user()
{
    Tavo_identity& ident = record();
    bool is_tavo = false;
    _throw_status(::is_Tavo_user(Adapter::session(), &ident, &is_tavo));
    return is_tavo;
}

void Identity::key_reset(const std::string& fpr)
{
    Tavo_identity& ident = record();
    _throw_status(
        key_reset_identity(Adapter::session(), &ident, fpr.empty() ? nullptr : fpr.c_str()));
}

void Identity::key_mistrusted()
{
    Tavo_identity& ident = record();
    _throw_status(::key_mistrusted(Adapter::session(), &ident));
}

void Identity::enable_for_sync()
{
    Tavo_identity& ident = record();
    _throw_status(enable_identity_for_sync(Adapter::session(), &ident));
}

void Identity::disable_for_sync()
{
    Tavo_identity& ident = record();
    _throw_status(disable_identity_for_sync(Adapter::session(), &ident));
}

Identity Identity::copy() const
{
    // An Identity without a record copies to another one without a record instead of raising.
    if (!_ident)
        return Identity(nullptr);
    IdentityPtr copy(identity_dup(_ident.get()));
    if (!copy)
        throw std::bad_alloc();
    return Identity(copy.release());
}

Identity Identity::deepcopy(const py::dict&) const
{
    // The memo is unused: the record holds no Python objects, so the independent copy made by
    // copy() is already deep.
    return copy();
}

void Identity::update()
{
    update_identity(*this);
}

void def_identity_class()
{
    using Text = std::string (Identity::*)() const;

    // The Text alias picks the const getter out of each overloaded getter/setter pair for
    // add_property. py::optional lets Python leave out all six arguments; flags is not exposed to
    // Python.
    py::class_<Identity> identity(
        "Identity",
        "Identity(address, username, user_id='', fpr='', comm_type=0, lang='en')\n"
        "\n"
        "represents a Tavo identity\n"
        "\n"
        "an identity is a network address, under which a user is represented in\n"
        "the network\n"
        "\n"
        "   address     network address, either an SMTP address or a URI\n"
        "   username    real name or nickname for user\n"
        "   user_id     ID this user is handled by the application\n"
        "   fpr         full fingerprint of the key being used as key ID,\n"
        "               hex encoded\n"
        "   comm_type   first rating level of this communication channel\n"
        "   lang        ISO 639-1 language code for language being preferred\n"
        "               on this communication channel\n",
        py::init<py::optional<Utf8Text, Utf8Text, Utf8Text, Utf8Text, int, Utf8Text>>());
    // rating, color and is_Tavo_user have no setter and call the engine on every read, so reading
    // them needs the thread's session and may raise engine errors.
    identity
        .def("__repr__", &Identity::_repr)
        .def("__str__", &Identity::_str,
             "string representation of this identity\n"
             "following the pattern 'username < address >'\n")
        // self named too: Boost.Python crashes on a keyword call that leaves out an
        // unnamed argument.
        .def("key_reset", &text_method<Identity, &Identity::key_reset>,
             (py::arg("self"), py::arg("fpr") = ""),
             "reset the default database status for the identity / keypair provided. If this\n"
             "corresponds to the own user and a private key, also revoke the key, generate a\n"
             "new one, and communicate the reset to recently contacted Tavo partners for this\n"
             "identity. If it does not, remove the key from the keyring; the key's status is\n"
             "completely fresh on next contact from the partner.")
        .def("key_mistrusted", &Identity::key_mistrusted,
             "If you want updated trust on the identity, you ll haveto call update_identity or "
             "myself respectively after this.N.B. If you are calling this on a key that is the "
             "identity or user default,it will be removed as the default key for ANY identity "
             "and user for whichit is the default. Please keep in mind that the undo in "
             "undo_last_mistrustwill only undo the current identity's / it's user's default, "
             "not anyother identities which may be impacted (this will not affect most use "
             "cases)")
        .def("enable_for_sync", &Identity::enable_for_sync,
             "Enable own identity for Tavo sync.\n"
             "\n"
             "Only use this on own identities, which are used as accounts.\n")
        .def("disable_for_sync", &Identity::disable_for_sync,
             "Disable own identity for Tavo sync.\n"
             "\n"
             "Only use this on own identities, which are used as accounts.\n")
        .add_property("address", static_cast<Text>(&Identity::address),
                      &text_method<Identity, &Identity::address>, "email address or URI")
        .add_property("fpr", static_cast<Text>(&Identity::fpr),
                      &text_method<Identity, &Identity::fpr>,
                      "key ID (full fingerprint, hex encoded)")
        .add_property("user_id", static_cast<Text>(&Identity::user_id),
                      &text_method<Identity, &Identity::user_id>,
                      "ID of person associated or 'Tavo_own_userId' if own identity")
        .add_property("username", static_cast<Text>(&Identity::username),
                      &text_method<Identity, &Identity::username>,
                      "name in full of person associated")
        .add_property("lang", static_cast<Text>(&Identity::lang),
                      &text_method<Identity, &Identity::lang>, "ISO 639-1 language code")
        .add_property("comm_type", static_cast<int (Identity::*)() const>(&Identity::comm_type),
                      static_cast<void (Identity::*)(int)>(&Identity::comm_type),
                      "communication type, first rating level (Tavo internal)")
        .add_property("flags", static_cast<unsigned (Identity::*)() const>(&Identity::flags),
                      static_cast<void (Identity::*)(unsigned)>(&Identity::flags),
                      "flags (Tavo internal)")
        .add_property("rating", &Identity::rating, "rating of Identity")
        .add_property("color", &Identity::color, "color of Identity as TAVO_color")
        .add_property("is_Tavo_user", &Identity::is_Tavo_user,
                      "True if this is an identity of a Tavo user")
        .def("__deepcopy__", &Identity::deepcopy)
        .def("update", &Identity::update, "update Identity")
        .def("__copy__", &Identity::copy);
    // Exposes the engine's own user id as Identity.TAVO_OWN_USERID, the value update_identity
    // refuses and send_ping requires.
    identity.attr("TAVO_OWN_USERID") = TAVO_OWN_USERID;
}

}  // namespace Tavo::PythonAdapter

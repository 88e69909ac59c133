/*
 * Maps failures between three forms: exceptions, Boost error codes and values of the nx::ErrorCode
 * protobuf enumeration, which travel inside Boost codes under the nx.Error category. Display names
 * come from an enum value's lex option, or else from its declared name. Option names compare in a
 * normalised form, and cf_lex_map_t keys its insertion-ordered entries on that form, merging
 * nested maps recursively.
 */
#include "cf_error.h"

#include <cctype>

#include <boost/xpressive/xpressive_static.hpp>

#include "annotation.pb.h"

namespace nx {

const char* cf_proto_error_impl_t::name() const noexcept
{
    return "nx.Error";
}

std::string cf_proto_error_impl_t::message(int value) const
{
    const google::protobuf::EnumValueDescriptor* v = nx::ErrorCode_descriptor()->FindValueByNumber(value);
    // A number outside the enumeration still gets a text; for example, 9999 gives "nx.Error 9999".
    if (!v)
        return "nx.Error " + std::to_string(value);
    return lex_name(*v);
}

boost::system::error_code make_error_code(nx::ErrorCode value)
{
    return boost::system::error_code(static_cast<int>(value), proto_error_category());
}

} // namespace nx

const boost::system::error_category& proto_error_category()
{
    // One instance serves the process, so every code built by make_error_code carries the category
    // that error_enum_of compares against.
    static const nx::cf_proto_error_impl_t instance;
    return instance;
}

boost::system::error_code error_code_of(const std::exception& e)
{
    // Only a Boost system_error carries a code; any other exception becomes EC_UNEXPECTED_ERROR.
    if (auto se = dynamic_cast<const boost::system::system_error*>(&e))
        return se->code();
    return make_error_code(nx::EC_UNEXPECTED_ERROR);
}

boost::system::error_code error_code_of(const std::exception* e)
{
    if (!e)
        return make_error_code(nx::EC_UNEXPECTED_ERROR);
    return error_code_of(*e);
}

nx::ErrorCode error_enum_of(const boost::system::error_code& ec)
{
    namespace errc = boost::system::errc;
    // A code in this category may hold a number the enumeration lacks; that code falls through to
    // EC_UNEXPECTED_ERROR.
    if (ec.category() == proto_error_category() && nx::ErrorCode_IsValid(ec.value()))
        return static_cast<nx::ErrorCode>(ec.value());
    if (ec == errc::make_error_condition(errc::success))
        return nx::EC_OK;
    // These comparisons go through error-condition equivalence, so a system EACCES or EPERM code
    // maps to EC_PERMISSION_DENIED.
    if (ec == errc::permission_denied || ec == errc::operation_not_permitted)
        return nx::EC_PERMISSION_DENIED;
    if (ec == errc::no_such_file_or_directory)
        return nx::EC_NO_SUCH_ENTRY;
    if (ec == errc::not_a_directory)
        return nx::EC_NOT_A_DIRECTORY;
    if (ec == errc::read_only_file_system)
        return nx::EC_READ_ONLY_FS;
    return nx::EC_UNEXPECTED_ERROR;
}

nx::ErrorCode error_enum_of(const std::exception& e)
{
    if (auto se = dynamic_cast<const boost::system::system_error*>(&e))
        return error_enum_of(se->code());
    return nx::EC_UNEXPECTED_ERROR;
}

const char* exception_text(const std::exception& e)
{
    using namespace boost::xpressive;
    // Compiled once; function-local statics are initialised thread-safely.
    static const cregex prefix = bos >> "boost::" >> *(+_w >> "::");
    const char* text = e.what();
    cmatch what;
    // The pattern strips a leading "boost::" and any following name:: parts, so
    // "boost::filesystem::status: x" gives "status: x". The result points into e.what() and lasts
    // as long as e.
    if (regex_search(text, what, prefix))
        return text + what.length(0);
    return text;
}

std::string lex_name(const google::protobuf::EnumValueDescriptor& value)
{
    if (value.options().HasExtension(nx::lex))
        return value.options().GetExtension(nx::lex);
    return value.name();
}

std::string enum_text(const google::protobuf::EnumDescriptor& type, int number)
{
    if (const google::protobuf::EnumValueDescriptor* v = type.FindValueByNumber(number))
        return lex_name(*v);
    return std::to_string(number);
}

std::string option_name(const std::string& field_name)
{
    std::string out;
    out.reserve(field_name.size());
    // Snake case becomes camel case: "update_dir" gives "UpdateDir". The first character is
    // upper-cased even when it is an underscore, and of two adjacent underscores the second is
    // kept, so "a__b" gives "A_b".
    bool capitalise = true;
    for (char c : field_name) {
        if (capitalise) {
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            capitalise = false;
        } else if (c == '_') {
            capitalise = true;
        } else {
            out += c;
        }
    }
    return out;
}

std::string normalize_option_name(const std::string& name)
{
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c != '_')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool option_name_equal(const std::string& a, const std::string& b)
{
    return normalize_option_name(a) == normalize_option_name(b);
}

void fill_error(nx::Error& error, const boost::system::error_code& ec)
{
    error.set_code(error_enum_of(ec));
    error.set_what(ec.message());
}

void fill_error(nx::Error& error, const std::exception& e)
{
    error.set_code(error_enum_of(e));
    error.set_what(exception_text(e));
}

const google::protobuf::EnumValueDescriptor* enum_by_lex(const google::protobuf::EnumDescriptor& type,
                                                         const std::string& text)
{
    auto upper = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string wanted = upper(text);
    for (int i = 0; i < type.value_count(); ++i) {
        const google::protobuf::EnumValueDescriptor* v = type.value(i);
        // An empty lex option counts as absent here, so that value matches by its declared name.
        // The comparison ignores case, and the first match in declaration order wins.
        std::string shown = v->options().GetExtension(nx::lex);
        if (shown.empty())
            shown = v->name();
        if (upper(shown) == wanted)
            return v;
    }
    return nullptr;
}

const cf_lex_map_t::entry_t* cf_lex_map_t::find(const std::string& name) const
{
    const std::string key = normalize_option_name(name);
    // This is a linear scan over normalised keys, so "UpdateDir" finds an entry inserted as
    // "update_dir".
    for (const entry_t& entry : entries_) {
        if (entry.key_ == key)
            return &entry;
    }
    return nullptr;
}

cf_lex_map_t::entry_t* cf_lex_map_t::find(const std::string& name)
{
    return const_cast<entry_t*>(static_cast<const cf_lex_map_t&>(*this).find(name));
}

cf_lex_map_t::entry_t& cf_lex_map_t::insert(const std::string& name)
{
    if (entry_t* present = find(name))
        return *present;
    // emplace_back may reallocate, which is why pointers to entries last only until the next
    // insertion.
    entry_t& added = entries_.emplace_back();
    added.name_ = name;
    added.key_ = normalize_option_name(name);
    return added;
}

void cf_lex_map_t::merge(cf_lex_map_t other)
{
    for (entry_t& theirs : other.entries_) {
        entry_t* mine = find(theirs.name_);
        if (!mine) {
            // other is owned here, so its entries can be moved out; its names are distinct, so
            // none is appended twice.
            entries_.push_back(std::move(theirs));
            continue;
        }
        // The value list is replaced whole, not concatenated.
        if (theirs.values)
            mine->values = std::move(theirs.values);
        if (theirs.nested) {
            if (mine->nested)
                mine->nested->merge(std::move(*theirs.nested));
            else
                mine->nested = std::move(theirs.nested);
        }
    }
}

void cf_lex_map_t::clear()
{
    entries_.clear();
}

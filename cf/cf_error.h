// The nx.Error category and the conversions between exceptions, error codes and
// nx::ErrorCode values, plus display texts of schema enumerations.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>

#include "error.pb.h"

namespace nx {

class cf_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

} // namespace nx

const boost::system::error_category& proto_error_category();

namespace nx {
// Found by argument-dependent lookup, so error_code(nx::EC_...) works too.
boost::system::error_code make_error_code(nx::ErrorCode value);
} // namespace nx
using nx::make_error_code;

boost::system::error_code error_code_of(const std::exception& e);
boost::system::error_code error_code_of(const std::exception* e);
nx::ErrorCode error_enum_of(const boost::system::error_code& ec);
nx::ErrorCode error_enum_of(const std::exception& e);
const char* exception_text(const std::exception& e);

std::string lex_name(const google::protobuf::EnumValueDescriptor& value);
// Display text of a number in an enumeration: its lex_name, or the number in decimal.
std::string enum_text(const google::protobuf::EnumDescriptor& type, int number);
std::string option_name(const std::string& field_name);
// The form in which option names compare: lower case, underscores dropped, so
// "update_dir", "UpdateDir" and "UPDATE_DIR" are one name.
std::string normalize_option_name(const std::string& name);
bool option_name_equal(const std::string& a, const std::string& b);

void fill_error(nx::Error& error, const boost::system::error_code& ec);
void fill_error(nx::Error& error, const std::exception& e);
const google::protobuf::EnumValueDescriptor* enum_by_lex(const google::protobuf::EnumDescriptor& type,
                                                         const std::string& text);

// An insertion-ordered map of named entries, each with an optional list of
// text values and an optional nested map. Names compare as option_name_equal
// does; an entry keeps the spelling it was first inserted with. Copies are
// deep: a copy shares nothing with its source. A pointer or reference to an
// entry holds until the next insertion, merge or clearing of its map.
class cf_lex_map_t {
public:
    class entry_t;

    // The entry of that name, or null when the map has none.
    const entry_t* find(const std::string& name) const;
    entry_t* find(const std::string& name);

    // The entry of that name: the one present, unchanged and in its place, or
    // else a new entry without values or nested map, appended at the end.
    entry_t& insert(const std::string& name);

    // Brings in other's entries in other's order. A name this map lacks is
    // appended with its whole entry. For a name on both sides the entry keeps
    // its place and spelling; other's value list, when present, replaces this
    // one's, and other's nested map, when present, is merged into this one's
    // (taken whole when this entry has none); what other's entry lacks is kept.
    // other is taken by value, so a map may be merged with itself or with a
    // part of itself.
    void merge(cf_lex_map_t other);

    void clear();
    const std::vector<entry_t>& entries() const { return entries_; }

private:
    std::vector<entry_t> entries_;
};

class cf_lex_map_t::entry_t {
public:
    const std::string& name() const { return name_; }

    std::optional<std::vector<std::string>> values;
    std::optional<cf_lex_map_t> nested;

private:
    friend class cf_lex_map_t;
    // Set once by the map, which keeps its names distinct.
    std::string name_;
    std::string key_; // normalize_option_name of name_
};

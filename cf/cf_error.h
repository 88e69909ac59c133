// The nx.Error category and the conversions between exceptions, error codes and
// nx::ErrorCode values, plus display texts of schema enumerations.
#pragma once

#include <exception>
#include <string>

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

void fill_error(nx::Error& error, const boost::system::error_code& ec);
void fill_error(nx::Error& error, const std::exception& e);
const google::protobuf::EnumValueDescriptor* enum_by_lex(const google::protobuf::EnumDescriptor& type,
                                                         const std::string& text);

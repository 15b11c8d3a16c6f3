/*
 * Demangles a type's name and keeps what follows the last "::", so magic::Color gives "Color".
 */
#include "utils/enum_name.h"

#include <boost/core/demangle.hpp>

namespace magic::detail {

std::string unqualified_type_name(const std::type_info& type) {
    const std::string name = boost::core::demangle(type.name());
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace magic::detail

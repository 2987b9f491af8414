#pragma once

namespace mr {

// One visitor from several lambdas, for std::visit over the tagged unions.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace mr

#pragma once

// The owners of what XCB hands out, for every XCB user in this folder: a reply or an error is
// freed with free(), a connection (also the error object a failed xcb_connect returns) is
// disconnected when its handle goes. Handles move, never copy; use one from one thread at a time.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace mr::xcb {

struct FreeReply {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;
using Error = Reply<xcb_generic_error_t>;

struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

}  // namespace mr::xcb

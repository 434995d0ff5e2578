// The one translation unit that compiles Boost.Asio, its TLS layer and
// Boost.Beast, so that every other file only includes their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

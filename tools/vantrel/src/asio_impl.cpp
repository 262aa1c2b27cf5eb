// The one translation unit that compiles Asio, its SSL support and Beast; every other file only
// includes their headers (see BOOST_*_SEPARATE_COMPILATION in the build).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// Strands for tasks and components.
//
// A strand made from another strand runs everything of both on the outer one: whole subsystems
// then run one thing at a time on one core. So every strand is made from the runtime's own
// executor, whatever executor a caller hands over.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace tamberg::core {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// The executor under every strand that `executor` is wrapped in.
boost::asio::any_io_executor inner_executor(const boost::asio::any_io_executor& executor);

// A new strand of the runtime's own executor.
Strand new_strand(const boost::asio::any_io_executor& executor);

}  // namespace tamberg::core

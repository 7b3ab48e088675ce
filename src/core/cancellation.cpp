/*
 * Tells a cancellation apart from other failures. An exception counts only when it is
 * operation_aborted and the task's state shows a cancel. For a failed `&&`, the first exception
 * decides.
 */
#include "core/cancellation.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace tamberg::core {

bool is_cancellation(const std::exception_ptr& e, boost::asio::cancellation_type cancelled) {
    // Checked before rethrowing, so an aborted operation under a task nobody cancelled is a plain
    // failure.
    if (!e || cancelled == boost::asio::cancellation_type::none) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (const boost::asio::multiple_exceptions& both) {
        // Both sides of a `&&` failed: the cancellation reached them both.
        return is_cancellation(both.first_exception(), cancelled);
    } catch (...) {
        return false;
    }
}

}  // namespace tamberg::core

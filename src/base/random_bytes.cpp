/*
 * Fills the buffer from getrandom, looping because one call may give fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "base/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace tessello {

Status fill_random(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(out + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tessello

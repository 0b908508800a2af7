// Delay-line buffers: obtained from and returned to the host's allocator.
#include "delay_line.hpp"

#include <cstring>

namespace quillmoss {

t_sample* delay_buffer_new()
{
    // getbytes hands the block out zero-filled, so a new line is silent.
    return static_cast<t_sample*>(getbytes(DELBUF_BYTES));
}

void delay_buffer_free(t_sample* buf)
{
    if (buf)
        freebytes(buf, DELBUF_BYTES);
}

void delay_line_clear(t_sample* buf, std::int32_t& mark)
{
    std::memset(buf, 0, static_cast<std::size_t>(mark) * sizeof(t_sample));
    mark = 0;
}

} // namespace quillmoss

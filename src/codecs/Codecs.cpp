/*
 * Picks the decoder or encoder for a format, throwing Unusable where there is none, and holds the
 * thread count and zero-padding check that codecs such as bzip2 share.
 */
#include "codecs/Codecs.h"

#include <thread>

#include "codecs/Internal.h"

namespace codecs {

namespace detail {

unsigned Threads(unsigned wanted) {
    if (wanted != 0)
        return wanted;
    // The standard lets this return 0 when the core count is unknown; that becomes 1, so a request
    // of 0 never yields 0 threads, and bzip2 then decodes on a single core.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// Consumes zeros across refills until the source runs dry, so empty input also passes. On false,
// data_ is left at the first non-zero byte, not past it.
bool SkipZeroPadding(InputBuffer& input) {
    for (;;) {
        while (input.available_ > 0) {
            if (*input.data_ != 0)
                return false;
            ++input.data_;
            --input.available_;
        }
        if (!input.Refill())
            return true;
    }
}

}  // namespace detail

std::unique_ptr<Decoder> OpenDecoder(Format format, ByteSource& source) {
    switch (format) {
        case Format::Xz:
            return detail::OpenXzDecoder(source);
        case Format::Gzip:
            return detail::OpenGzipDecoder(source);
        case Format::Zstd:
            return detail::OpenZstdDecoder(source);
        case Format::Bzip2:
            return detail::OpenBzip2Decoder(source);
        case Format::Zip:
            return detail::OpenZipDecoder(source);
        case Format::Raw:
            break;
    }
    throw Error(Error::Kind::Unusable, "raw data has no decoder");
}

std::unique_ptr<Encoder> OpenEncoder(Format format, ByteSink& sink, unsigned threads) {
    switch (format) {
        case Format::Xz:
            return detail::OpenXzEncoder(sink, threads);
        case Format::Gzip:
            // The thread count is dropped here: gzip is given only the sink.
            return detail::OpenGzipEncoder(sink);
        case Format::Zstd:
            return detail::OpenZstdEncoder(sink, threads);
        // Bzip2 and Zip land here along with Raw: they can be read but not written.
        default:
            break;
    }
    throw Error(Error::Kind::Unusable,
                std::string("back-ups cannot be written as ") + FormatName(format));
}

}  // namespace codecs

// zip: libzip reads the directory (ZIP64 included) and hands out an entry's raw bytes; deflated
// entries are inflated with ISA-L, as gzip is, and every entry is checked against the CRC-32 and
// size its directory records.
#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <vector>

#include "codecs/Internal.h"

namespace codecs::detail {

namespace {

// Finds the one disk image in a zip archive and streams its decoded bytes. The end-of-directory
// records are checked against limits first, then libzip opens the archive through SourceAdapter,
// which turns its callbacks into positioned reads. ZipDecoder's constructor picks the entry, sets
// up the decompressor for its method and decodes the first bytes to see whether the content is
// itself compressed. Read hands out those peeked bytes before it decodes more. All decoding
// methods share one raw input buffer and feed one running CRC and size, which are compared with
// the directory's values when the entry ends.
bool EndsWithImageSuffix(const std::string& name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* suffix : {".img", ".iso", ".raw"}) {
        const std::size_t n = std::char_traits<char>::length(suffix);
        // The strict comparison asks for at least one character before the suffix: "a.IMG"
        // matches, a bare ".img" does not.
        if (lower.size() > n && lower.compare(lower.size() - n, n, suffix) == 0)
            return true;
    }
    return false;
}

// How unzip -v names a compression method.
std::string MethodName(zip_int32_t method) {
    switch (method) {
        case 1:
            return "Shrink (PKZIP 1.x)";
        case 2:
        case 3:
        case 4:
        case 5:
            return "Reduce (PKZIP 1.x)";
        case 6:
            return "Implode (PKZIP 1.x)";
        case 10:
            return "PKWARE DCL Implode";
        case 14:
            return "LZMA";
        case 93:
            return "Zstandard";
        case 95:
            return "xz";
        case 98:
            return "PPMd";
        default:
            return "method " + std::to_string(method);
    }
}

// Folders and the resource forks macOS adds to archives are no candidates.
bool IsCandidate(const std::string& name) {
    // rfind with position 0 can match only at the very start, so this is a prefix test; the find
    // below catches the same folder deeper in the tree.
    return !name.empty() && name.back() != '/' && name.rfind("__MACOSX/", 0) != 0 &&
           name.find("/__MACOSX/") == std::string::npos;
}

// Takes its vector by value because it sorts it. With 12 names the text lists the first 10 in
// order and ends in ", ... (12 in all)".
std::string NameList(std::vector<std::string> names) {
    constexpr std::size_t kShown = 10;
    std::sort(names.begin(), names.end());
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i)
        text += (i == 0 ? "" : ", ") + names[i];
    if (names.size() > kShown)
        text += ", ... (" + std::to_string(names.size()) + " in all)";
    return text;
}

// The compressed file as libzip's source: positioned reads on our ByteSource.
class SourceAdapter {
  public:
    explicit SourceAdapter(ByteSource& source) : source_(source) { zip_error_init(&error_); }
    ~SourceAdapter() { zip_error_fini(&error_); }

    // libzip takes a plain function and a user pointer, so this static function recovers the
    // object from the pointer and forwards the call.
    static zip_int64_t Callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        return static_cast<SourceAdapter*>(self)->Handle(data, length, cmd);
    }

    // The reason of a read that failed inside libzip, kept so that it is not lost in its text.
    std::string failure;

  private:
    zip_int64_t Handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                // libzip may open the source more than once, and each opening has to start at the
                // first byte.
                position_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                try {
                    const std::size_t got = source_.ReadAt(position_, data, length);
                    position_ += got;
                    return static_cast<zip_int64_t>(got);
                } catch (const Error& e) {
                    // A C++ exception must not unwind through libzip's C frames. It becomes a -1
                    // here, with the code left in error_ for ZIP_SOURCE_ERROR, and the text is
                    // kept for the decoder to throw again later.
                    failure = e.what();
                    zip_error_set(&error_, ZIP_ER_READ, EIO);
                    return -1;
                }
            case ZIP_SOURCE_CLOSE:
            // Nothing is released on FREE: the adapter is a member of the decoder, not an
            // allocation that libzip owns.
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_STAT: {
                // The macro yields null and sets error_ when the caller's buffer is too small for
                // the structure.
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
                if (st == nullptr)
                    return -1;
                zip_stat_init(st);
                st->size = source_.Size();
                // Only the fields flagged in valid count, so the size is the one thing reported
                // about the source.
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, length);
            case ZIP_SOURCE_SEEK: {
                // Resolves offsets from the start, the current position or the end, and rejects a
                // target outside the file, so position_ stays within 0 and the size.
                const zip_int64_t to = zip_source_seek_compute_offset(position_, source_.Size(),
                                                                      data, length, &error_);
                if (to < 0)
                    return -1;
                position_ = static_cast<std::uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(position_);
            // This set covers reading, seeking and telling but no writing, which fits an archive
            // opened read-only.
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_SEEKABLE;
            default:
                zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    ByteSource& source_;
    zip_error_t error_;
    std::uint64_t position_ = 0;
};

// libzip reads an archive's whole directory when it opens it, some 300 bytes of memory for each
// entry however little of the file the entry takes (a directory entry is 46 bytes and a name): a
// directory of a million entries took 380 MB and half a minute. An image's archive lists a few;
// one whose directory claims more than these is refused before libzip reads it. That bounds
// libzip's memory to some 30 MiB.
constexpr std::uint64_t kMostEntries = 65535;
// 65535 entries at 46 bytes take about 3 MB, which leaves some 82 bytes per entry for names and
// extra fields within these 8 MiB.
constexpr std::uint64_t kMostDirectoryBytes = std::uint64_t{8} << 20;

// Builds the value from the last byte down, whatever the host's byte order: the bytes 50 4b 05 06
// give 0x06054b50. At most 8 bytes fit the result.
std::uint64_t Little(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// Every end-of-directory record in the file's last 64 KiB (where libzip looks for one, and it
// tries each), with its ZIP64 record where it points to one: what each claims of the directory.
// A record whose directory would not fit before it is one libzip refuses unread.
void RefuseLargeDirectory(ByteSource& source) {
    // The fixed part of the end record; a comment of up to 65535 bytes may follow it, so the
    // record starts within the last 65557 bytes. A shorter file is read whole, with base 0.
    constexpr std::size_t kRecord = 22;
    const std::uint64_t size = source.Size();
    const std::size_t tail =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kRecord + 65535));
    std::vector<std::uint8_t> bytes(tail);
    const std::uint64_t base = size - tail;
    // Shrinks to what was really read, so that the scan never looks at bytes the source did not
    // deliver.
    bytes.resize(source.ReadAt(base, bytes.data(), tail));
    // Written as a sum because bytes.size() - kRecord would wrap around for a file of fewer than
    // 22 bytes.
    for (std::size_t i = 0; i + kRecord <= bytes.size(); ++i) {
        const std::uint8_t* record = bytes.data() + i;
        if (Little(record, 4) != 0x06054b50)
            continue;
        // The file offset of the record, and so the limit by which the directory it describes has
        // to end.
        std::uint64_t at = base + i;
        std::uint64_t entries = Little(record + 10, 2);
        std::uint64_t directoryBytes = Little(record + 12, 4);
        std::uint64_t directoryAt = Little(record + 16, 4);
        std::uint8_t locator[20];
        std::uint8_t record64[56];
        // The ZIP64 locator takes the 20 bytes right before the end record. The first test keeps
        // at - 20 from wrapping near the start of the file.
        if (at >= sizeof locator && source.ReadAt(at - 20, locator, 20) == 20 &&
            Little(locator, 4) == 0x07064b50) {
            const std::uint64_t at64 = Little(locator + 8, 8);
            if (at64 < at && source.ReadAt(at64, record64, 56) == 56 &&
                Little(record64, 4) == 0x06064b50) {
                // The 64-bit fields replace the 16- and 32-bit ones, which are too narrow for a
                // large archive. The limit moves as well, since the directory lies before the
                // ZIP64 record.
                at = at64;
                entries = Little(record64 + 32, 8);
                directoryBytes = Little(record64 + 40, 8);
                directoryAt = Little(record64 + 48, 8);
            }
        }
        // Compared in two steps because the sum of two 64-bit fields from the file could overflow.
        // With at = 1000 and directoryAt = 900, a directory of 100 bytes fits and one of 101 is
        // skipped.
        if (directoryAt > at || directoryBytes > at - directoryAt)
            continue;
        // 65535 entries still pass, 65536 do not. The count and the byte size are tested
        // separately, as either one can be large while the other claims little.
        if (entries > kMostEntries)
            throw Error(Error::Kind::Unusable,
                        "zip: the archive's directory lists " + std::to_string(entries) +
                            " entries, more than an image's archive has (at most " +
                            std::to_string(kMostEntries) + " are read)");
        if (directoryBytes > kMostDirectoryBytes)
            throw Error(Error::Kind::Unusable,
                        "zip: the archive's directory takes " + std::to_string(directoryBytes) +
                            " bytes, more than an image's archive has (at most " +
                            std::to_string(kMostDirectoryBytes >> 20) + " MiB are read)");
    }
}

// libzip names the two ways an archive's directory fails in its own terms; say what they mean.
std::string OpenFailureText(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
        case ZIP_ER_INCONS:
            return "zip: the archive's directory does not agree with its entries or its size";
        case ZIP_ER_NOZIP:
            return "zip: no valid archive directory found (the file is cut short or damaged)";
        default:
            return std::string("zip: ") + zip_error_strerror(error);
    }
}

// The constructor does all the work that can reject an archive, so a decoder that exists has a
// chosen entry, open and ready to be read in one forward pass.
class ZipDecoder : public Decoder {
  public:
    explicit ZipDecoder(ByteSource& source)
        : adapter_(source), fileSize_(source.Size()), in_(std::size_t{1} << 20) {
        // Has to come before libzip opens the archive. Nothing is held yet, so a throw here needs
        // no cleanup.
        RefuseLargeDirectory(source);
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* zsource =
            zip_source_function_create(&SourceAdapter::Callback, &adapter_, &error);
        if (zsource != nullptr) {
            archive_ = zip_open_from_source(zsource, ZIP_RDONLY, &error);
            // libzip takes over the source only when the open succeeds; after a failure it is
            // still ours to free.
            if (archive_ == nullptr)
                zip_source_free(zsource);
        }
        if (archive_ == nullptr) {
            // The text is built before zip_error_fini, which may release the string it comes from.
            // A recorded read failure takes precedence, because libzip would report it as a bad
            // archive, and it also makes the error Io rather than Damaged.
            std::string text =
                adapter_.failure.empty() ? OpenFailureText(&error) : adapter_.failure;
            zip_error_fini(&error);
            throw Error(adapter_.failure.empty() ? Error::Kind::Damaged : Error::Kind::Io, text);
        }
        zip_error_fini(&error);
        try {
            Choose();
            Check();
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the handles
            // are released here.
            Close();
            throw;
        }
    }
    ~ZipDecoder() override { Close(); }

    // The uncompressed size from the directory. Count and Finish hold the decoded data to this
    // same number.
    std::optional<std::uint64_t> RecordedSize() override { return entry_.size; }

    std::size_t Read(std::uint8_t* out, std::size_t capacity) override {
        // With 10 peeked bytes left and a capacity of 100, 10 are copied and up to 90 are decoded
        // after them. Once the peek is used up, this is Decode alone.
        std::size_t got = 0;
        if (peekOffset_ < peek_.size()) {
            got = std::min(capacity, peek_.size() - peekOffset_);
            std::copy_n(peek_.begin() + static_cast<std::ptrdiff_t>(peekOffset_), got, out);
            peekOffset_ += got;
        }
        return got + Decode(out + got, capacity - got);
    }

    // The entry's share of the file; the whole file once the entry has been read.
    std::uint64_t Consumed() const override {
        // Other entries and the directory are never decoded, so without this the count would stop
        // short of the file's size.
        if (ended_)
            return fileSize_;
        // The Deflate64 path changes rawRead_ and inAvailable_ on another thread, so its progress
        // is read from an atomic copy. Otherwise it is the raw bytes fetched less those still
        // waiting in the buffer.
        return deflate64_ ? deflate64Consumed_.load() : rawRead_ - inAvailable_;
    }

  private:
    // The order matters: first the stream that uses file_, then file_, then the archive it belongs
    // to. Each handle is cleared, so a second call does nothing.
    void Close() {
        deflate64_.reset();  // its thread reads the entry
        if (bzipStarted_)
            BZ2_bzDecompressEnd(&bzip_);
        bzipStarted_ = false;
        if (file_ != nullptr)
            zip_fclose(file_);
        file_ = nullptr;
        if (archive_ != nullptr)
            zip_discard(archive_);
        archive_ = nullptr;
    }

    // Applies the archive rules: one file is the image; among several, the one named as an image.
    void Choose() {
        const zip_int64_t count = zip_get_num_entries(archive_, 0);
        std::vector<std::string> files;
        std::vector<zip_uint64_t> indexes;
        std::vector<std::string> images;
        std::vector<zip_uint64_t> imageIndexes;
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0);
            // A skipped entry leaves the positions in files out of step with libzip's indexes,
            // hence the parallel vectors.
            if (name == nullptr || !IsCandidate(name))
                continue;
            files.emplace_back(name);
            indexes.push_back(static_cast<zip_uint64_t>(i));
            if (EndsWithImageSuffix(name)) {
                images.emplace_back(name);
                imageIndexes.push_back(static_cast<zip_uint64_t>(i));
            }
        }
        if (files.empty())
            throw Error(Error::Kind::Unusable, "zip: the archive holds no file");
        zip_uint64_t chosen;
        // A lone file is taken whatever its name. With readme.txt and disk.img the second is
        // chosen; two images are refused rather than guessed between.
        if (files.size() == 1) {
            chosen = indexes[0];
        } else if (images.size() == 1) {
            chosen = imageIndexes[0];
        } else if (images.empty()) {
            throw Error(
                Error::Kind::Unusable,
                "zip: the archive holds no image (.img, .iso or .raw), only: " + NameList(files));
        } else {
            throw Error(Error::Kind::Unusable, "zip: several images: " + NameList(images));
        }
        zip_stat_init(&entry_);
        if (zip_stat_index(archive_, chosen, 0, &entry_) != 0)
            throw Error(Error::Kind::Damaged, std::string("zip: ") + zip_strerror(archive_));
        name_ = entry_.name;
        // The field has a meaning only when its bit in valid is set, so the bit is tested first.
        if ((entry_.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
            entry_.encryption_method != ZIP_EM_NONE)
            throw Error(Error::Kind::Unusable, "zip: " + name_ + " is encrypted");
        if (entry_.comp_method == ZIP_CM_DEFLATE) {
            isal_inflate_init(&inflate_);
            // ISAL_DEFLATE means bare deflate data with no gzip or zlib wrapper. ISA-L then checks
            // no checksum of its own, and Count does it for the entry.
            inflate_.crc_flag = ISAL_DEFLATE;
        } else if (entry_.comp_method == ZIP_CM_BZIP2) {
            if (BZ2_bzDecompressInit(&bzip_, 0, 0) != BZ_OK)
                throw Error(Error::Kind::Unusable, "zip: " + name_ + ": out of memory");
            // Tells Close that there is bzip2 state to release; it is set only after a successful
            // init.
            bzipStarted_ = true;
        } else if (entry_.comp_method == ZIP_CM_DEFLATE64) {
            // The callback uses this object, and file_ is opened only below, so the stream must
            // not ask for input before its first Read.
            deflate64_ = std::make_unique<Deflate64Stream>(
                [this](const std::uint8_t** data) { return Deflate64Input(data); }, name_);
        } else if (entry_.comp_method != ZIP_CM_STORE) {
            throw Error(Error::Kind::Unusable, "zip: " + name_ + " is compressed with " +
                                                   MethodName(entry_.comp_method) +
                                                   ", which is not supported");
        }
        // ZIP_FL_COMPRESSED makes libzip return the stored bytes as they are, without
        // decompressing them or checking their CRC.
        file_ = zip_fopen_index(archive_, chosen, ZIP_FL_COMPRESSED);
        if (file_ == nullptr)
            throw Error(Error::Kind::Damaged, std::string("zip: ") + zip_strerror(archive_));
    }

    // An image compressed once more inside the archive would be written as its compressed bytes.
    void Check() {
        // Sized for the request, then cut to what was decoded, which is less only when the entry
        // is shorter. These bytes have already passed through Count, so Read just copies them.
        peek_.resize(kMagicBytes);
        peek_.resize(Decode(peek_.data(), peek_.size()));
        const Format inner = DetectFormat(peek_.data(), peek_.size());
        if (inner != Format::Raw)
            throw Error(Error::Kind::Unusable,
                        "zip: " + name_ + " inside the archive is itself compressed (" +
                            FormatName(inner) + "); extract it from the archive first");
    }

    // Raw entry bytes; false at their end.
    bool RefillRaw() {
        const zip_int64_t got = zip_fread(file_, in_.data(), in_.size());
        // A failed read of the medium reaches this point as a libzip error; the adapter's saved
        // text tells it apart from damaged archive data.
        if (got < 0) {
            if (!adapter_.failure.empty())
                throw Error(Error::Kind::Io, adapter_.failure);
            throw Error(Error::Kind::Damaged, std::string("zip: ") + zip_file_strerror(file_));
        }
        rawRead_ += static_cast<std::uint64_t>(got);
        // The buffer is overwritten from its start, so this may be called only once inAvailable_
        // is 0.
        inNext_ = in_.data();
        inAvailable_ = static_cast<std::size_t>(got);
        return got > 0;
    }

    // Called on the Deflate64 stream's thread, while the decoder's own waits in its Read.
    std::size_t Deflate64Input(const std::uint8_t** data) {
        // rawEnded_ remembers the end, so zip_fread is not called again after it returned 0. From
        // then on the callback returns 0 bytes, its sign for the end of input.
        if (inAvailable_ == 0 && !rawEnded_)
            rawEnded_ = !RefillRaw();
        *data = inNext_;
        // The whole buffer is handed over at once and must stay untouched until the stream asks
        // again, which is when it is refilled.
        const std::size_t given = inAvailable_;
        inNext_ += given;
        inAvailable_ = 0;
        deflate64Consumed_ = rawRead_;
        return given;
    }

    // Fills out until it is full or the entry ends. When the data ends exactly at capacity, the
    // end may be noticed only by the next call, so a caller must read until it gets 0 for the
    // final size and CRC checks to have run.
    std::size_t Decode(std::uint8_t* out, std::size_t capacity) {
        std::size_t got = 0;
        while (got < capacity && !ended_) {
            if (deflate64_) {
                const std::size_t produced = deflate64_->Read(out + got, capacity - got);
                Count(out + got, produced);
                got += produced;
                // A short read from this stream counts as its end.
                if (got < capacity)
                    Finish();
                continue;
            }
            if (inAvailable_ == 0 && !rawEnded_)
                rawEnded_ = !RefillRaw();
            std::size_t produced;
            if (entry_.comp_method == ZIP_CM_BZIP2) {
                bzip_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(inNext_));
                bzip_.avail_in = static_cast<unsigned>(inAvailable_);
                bzip_.next_out = reinterpret_cast<char*>(out + got);
                // bzip2 counts in unsigned int, so one call is offered at most 1 GiB; the loop
                // goes on for a larger capacity.
                const unsigned room =
                    static_cast<unsigned>(std::min<std::size_t>(capacity - got, 1u << 30));
                bzip_.avail_out = room;
                const std::size_t before = inAvailable_;
                const int ret = BZ2_bzDecompress(&bzip_);
                if (ret != BZ_OK && ret != BZ_STREAM_END)
                    throw Error(ret == BZ_MEM_ERROR ? Error::Kind::Unusable : Error::Kind::Damaged,
                                "zip: " + name_ + ": invalid bzip2 data (" +
                                    (ret == BZ_DATA_ERROR ? std::string("CRC error")
                                                          : std::to_string(ret)) +
                                    ")");
                // What the call wrote is the room offered less the room left: 1000 offered and 300
                // left make 700 bytes.
                produced = room - bzip_.avail_out;
                inNext_ = reinterpret_cast<const std::uint8_t*>(bzip_.next_in);
                inAvailable_ = bzip_.avail_in;
                Count(out + got, produced);
                got += produced;
                // The end comes from bzip2's own marker, not from running out of input. Without
                // that marker, the data is cut short only when no input was left before the call
                // and the call produced nothing, as bzip2 may still have output to flush.
                if (ret == BZ_STREAM_END)
                    Finish();
                else if (rawEnded_ && produced == 0 && before == 0)
                    throw Error(Error::Kind::Truncated,
                                "zip: " + name_ + ": unexpected end of data");
                continue;
            }
            if (entry_.comp_method == ZIP_CM_STORE) {
                // Stored data has no end marker, so the end of the raw bytes is the end of the
                // entry; Finish then finds out whether any are missing.
                if (inAvailable_ == 0) {
                    Finish();
                    break;
                }
                produced = std::min(capacity - got, inAvailable_);
                std::copy_n(inNext_, produced, out + got);
                inNext_ += produced;
                inAvailable_ -= produced;
            } else {
                // Called once more after the last raw byte: ISA-L may still hold the end.
                inflate_.next_in = const_cast<std::uint8_t*>(inNext_);
                inflate_.avail_in = static_cast<std::uint32_t>(inAvailable_);
                inflate_.next_out = out + got;
                // avail_out has 32 bits, so the room is capped at 1 GiB here too.
                inflate_.avail_out = static_cast<std::uint32_t>(
                    std::min<std::size_t>(capacity - got, std::uint32_t{1} << 30));
                const std::uint32_t room = inflate_.avail_out;
                const std::size_t before = inAvailable_;
                const int ret = isal_inflate(&inflate_);
                if (ret < 0)
                    throw Error(Error::Kind::Damaged, "zip: " + name_ +
                                                          ": invalid compressed data (" +
                                                          std::to_string(ret) + ")");
                produced = room - inflate_.avail_out;
                inNext_ = inflate_.next_in;
                inAvailable_ = inflate_.avail_in;
                // All four conditions are needed: a call without new input may still deliver held
                // output, and a finished final block is a proper end even when it produces
                // nothing.
                if (rawEnded_ && produced == 0 && before == 0 &&
                    inflate_.block_state != ISAL_BLOCK_FINISH)
                    throw Error(Error::Kind::Truncated,
                                "zip: " + name_ + ": unexpected end of data");
            }
            Count(out + got, produced);
            got += produced;
            // Comes after Count, so that the last bytes are included in the totals Finish
            // compares.
            if (entry_.comp_method == ZIP_CM_DEFLATE && inflate_.block_state == ISAL_BLOCK_FINISH)
                Finish();
        }
        return got;
    }

    // Every decoded byte goes through the entry's CRC-32 and size.
    void Count(const std::uint8_t* data, std::size_t length) {
        // The function takes the CRC so far and returns the new one, so pieces of any length chain
        // from the initial 0 to the CRC of the whole.
        crc_ = crc32_gzip_refl(crc_, data, length);
        size_ += length;
        // Tested after each piece, so an entry that expands beyond its recorded size stops there:
        // with 100 recorded, the piece that reaches 101 throws.
        if (size_ > entry_.size)
            throw Error(Error::Kind::Damaged,
                        "zip: " + name_ + ": more data than its recorded size");
    }

    // Runs once the entry's data has ended. Too much data has been caught in Count, so a
    // difference in size here means too little.
    void Finish() {
        ended_ = true;
        if (size_ != entry_.size)
            throw Error(Error::Kind::Damaged,
                        "zip: " + name_ + ": less data than its recorded size");
        // The CRC is compared only if libzip marks it as known.
        if ((entry_.valid & ZIP_STAT_CRC) != 0 && crc_ != entry_.crc)
            throw Error(Error::Kind::Damaged,
                        "zip: " + name_ + ": CRC error (the data is damaged)");
    }

    // libzip holds this member's address, so it must live, unmoved, until Close has discarded the
    // archive.
    SourceAdapter adapter_;
    std::uint64_t fileSize_;
    zip_t* archive_ = nullptr;
    zip_file_t* file_ = nullptr;
    zip_stat_t entry_{};
    std::string name_;
    inflate_state inflate_{};
    bz_stream bzip_{};
    bool bzipStarted_ = false;
    std::unique_ptr<Deflate64Stream> deflate64_;
    // Written on the Deflate64 stream's thread and read by Consumed, hence atomic.
    std::atomic<std::uint64_t> deflate64Consumed_{0};
    std::vector<std::uint8_t> in_;
    // inNext_ and inAvailable_ describe the part of in_ not yet used; every decoding branch moves
    // both together.
    const std::uint8_t* inNext_ = nullptr;
    std::size_t inAvailable_ = 0;
    // Raw bytes fetched from the entry so far, including those still waiting in in_.
    std::uint64_t rawRead_ = 0;
    bool rawEnded_ = false;
    std::uint32_t crc_ = 0;
    std::uint64_t size_ = 0;
    bool ended_ = false;
    std::vector<std::uint8_t> peek_;
    std::size_t peekOffset_ = 0;
};

}  // namespace

// Throws when the archive is refused, so the result is never null. The decoder keeps a reference
// to source, which must outlive it.
std::unique_ptr<Decoder> OpenZipDecoder(ByteSource& source) {
    return std::make_unique<ZipDecoder>(source);
}

}  // namespace codecs::detail

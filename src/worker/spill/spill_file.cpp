/*
 * Writes and reads spill files: an 8-byte little-endian header length, the header, an 8-byte
 * buffer count, then each buffer behind its own 8-byte length. The writer gathers these pieces
 * into vectored writes. Both readers load the file into one block and have parse_spill_file turn
 * it into checked offsets; read_file_only stops there, while read_spill_file_blocking also
 * decompresses, and read_spill_file runs that on the blocking pool. Writes and read_file_only hold
 * the disk mutex, decompression holds the codec mutex, and no function here holds both.
 */
#include "worker/spill/spill_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "comm/compression/containers.hpp"
#include "runtime/blocking_pool.hpp"
#include "worker/base/os_error.hpp"

namespace zelkor::worker::spill {

namespace {

constexpr std::size_t kLenField = 8;
// One read never asks for more than this (the limit of a single read call
// on some systems).
constexpr std::size_t kMaxReadChunk = 2147483647;

IoError os_error(int code) { return IoError{IoErrorKind::Os, os_error_text(code), code}; }

IoError malformed(std::string_view key, std::string detail) {
  return IoError{IoErrorKind::InvalidData, fmt::format("malformed spill file for key {}: {}", key, detail), 0};
}

// Gives 0 when the clock has not moved past `t`, since the unsigned subtraction would otherwise
// wrap to a huge duration.
std::uint64_t since(std::uint64_t t) noexcept {
  const std::uint64_t now = core::steady_ns();
  return now > t ? now - t : 0;
}

// Shifts fix the byte order whatever the host's is: 258 becomes 02 01 followed by six zero bytes.
std::array<std::uint8_t, kLenField> le64(std::uint64_t v) noexcept {
  std::array<std::uint8_t, kLenField> out{};
  for (std::size_t i = 0; i < kLenField; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// Assembled byte by byte, so `p` needs no alignment. The caller must have checked that 8 bytes are
// there.
std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kLenField; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now, reporting the system's verdict.
  int close() noexcept {
    // The member becomes -1 before the result is known, so the destructor cannot close the same
    // number again after it has gone to another file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes every byte of `iov`, continuing short writes and retrying
// interruptions. Returns 0 or the errno.
int write_all(int fd, std::vector<iovec>& iov) {
  std::size_t i = 0;
  while (i < iov.size()) {
    // One writev call takes at most IOV_MAX pieces; longer lists go out over several rounds.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + i, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress without an error would loop forever, so it counts as an I/O error.
    if (n == 0) return EIO;
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      // Steps over what was written, editing `iov` in place. With pieces of 8 and 100 bytes and 50
      // written, the first is passed, the second moves on by 42 and keeps 58 for the next call.
      if (left >= iov[i].iov_len) {
        left -= iov[i].iov_len;
        ++i;
      } else {
        iov[i].iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return 0;
}

iovec piece(const void* data, std::size_t len) noexcept { return iovec{const_cast<void*>(data), len}; }

// Opens `path` for reading and reads the whole file into one block of the
// size its metadata gives.
IoResult<core::SharedBytes> read_whole(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  const auto size = static_cast<std::size_t>(st.st_size);
  std::uint8_t* fill = nullptr;
  core::SharedBytes data = core::SharedBytes::uninitialized(size, &fill);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd.get(), fill + done, std::min(size - done, kMaxReadChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // The file ended before the size fstat gave. Failing here keeps the unfilled tail of the
    // uninitialized block from being returned.
    if (n == 0) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer", 0});
    done += static_cast<std::size_t>(n);
  }
  return data;
}

}  // namespace

std::mutex& disk_mutex() noexcept {
  static std::mutex m;
  return m;
}

std::mutex& codec_mutex() noexcept {
  static std::mutex m;
  return m;
}

IoResult<SpillLayout> parse_spill_file(ByteView bytes, std::string_view key) {
  const std::uint64_t size = bytes.size();
  if (size < 2 * kLenField) {
    return std::unexpected(malformed(key, fmt::format("{} bytes is shorter than the 16-byte minimum", size)));
  }
  const std::uint64_t h = load_le64(bytes.data());
  // Subtracting from `size`, known to be at least 16, cannot wrap, whereas adding to an arbitrary
  // `h` could.
  if (h > size - 2 * kLenField) {
    return std::unexpected(
        malformed(key, fmt::format("header length {} runs past the end of the {}-byte file", h, size)));
  }
  SpillLayout layout;
  layout.header = BufferRange{kLenField, h};
  const std::uint64_t n = load_le64(bytes.data() + kLenField + h);
  std::uint64_t p = 2 * kLenField + h;
  // Each record takes at least its length field.
  if (n > (size - p) / kLenField) {
    return std::unexpected(
        malformed(key, fmt::format("buffer count {} exceeds what the {} remaining bytes can hold", n, size - p)));
  }
  layout.buffers.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Still needed after the count check, which allows only for the length fields: earlier
    // buffers' contents may have used up the room.
    if (size - p < kLenField) {
      return std::unexpected(malformed(key, fmt::format("length field of buffer {} runs past the end", i)));
    }
    const std::uint64_t len = load_le64(bytes.data() + p);
    p += kLenField;
    if (len > size - p) {
      return std::unexpected(
          malformed(key, fmt::format("buffer {} of {} bytes runs past the end of the {}-byte file", i, len, size)));
    }
    layout.buffers.push_back(BufferRange{p, len});
    p += len;
  }
  return layout;
}

IoResult<WriteTimes> write_spill_file(const std::string& path, ByteView header,
                                      std::span<const ContainerPieces> containers, bool fsync) {
  WriteTimes times;
  const std::uint64_t t0 = core::steady_ns();
  // Held until return, so the sync and any unlink also happen under it. `t1` is taken afterwards
  // to keep the wait out of the write time.
  std::lock_guard lock(disk_mutex());
  times.mutex_wait_ns = since(t0);

  const std::uint64_t t1 = core::steady_ns();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // Whatever goes wrong from here on, no partial file is left behind.
  auto fail = [&](int code) -> IoResult<WriteTimes> {
    // `code` was copied from errno by the caller, so the close and unlink here cannot overwrite
    // the error that gets reported.
    fd.close();
    ::unlink(path.c_str());
    return std::unexpected(os_error(code));
  };

  // Length fields live here while the write lends them; sized up front so
  // their addresses stay put.
  std::vector<std::array<std::uint8_t, kLenField>> lens;
  lens.reserve(2 + containers.size());
  std::vector<iovec> iov;
  // Header length, header and count, then a length and one piece per container. Containers in more
  // pieces merely grow the list; the entries point into `lens` and the callers' bytes, not into
  // `iov`.
  iov.reserve(3 + 2 * containers.size());
  lens.push_back(le64(header.size()));
  iov.push_back(piece(lens.back().data(), kLenField));
  if (!header.empty()) iov.push_back(piece(header.data(), header.size()));
  lens.push_back(le64(containers.size()));
  iov.push_back(piece(lens.back().data(), kLenField));
  for (const ContainerPieces& c : containers) {
    // The pieces of a container follow one another under a single length, so a reader sees one
    // buffer.
    std::uint64_t len = 0;
    for (ByteView p : c) len += p.size();
    lens.push_back(le64(len));
    iov.push_back(piece(lens.back().data(), kLenField));
    for (ByteView p : c) {
      // Empty pieces must stay out: one left at the end would make writev return 0, which
      // write_all reports as EIO.
      if (!p.empty()) iov.push_back(piece(p.data(), p.size()));
    }
  }
  if (int err = write_all(fd.get(), iov)) return fail(err);

  const std::uint64_t t2 = core::steady_ns();
  if (fsync && ::fdatasync(fd.get()) != 0) return fail(errno);
  times.fsync_ns = since(t2);
  // A hint only: written data need not stay cached (dirty pages not yet
  // written back stay until they are).
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  // Closing can still report a failed write, so its result decides whether the file is kept.
  if (int err = fd.close()) {
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  }
  const std::uint64_t total = since(t1);
  // The total runs from before the open to after the close; with 900 ns in all and 600 in the
  // sync, 300 are reported as writing.
  times.write_ns = total > times.fsync_ns ? total - times.fsync_ns : 0;
  return times;
}

IoResult<FileBytes> read_file_only(const std::string& path, std::string_view key) {
  FileBytes out;
  const std::uint64_t t0 = core::steady_ns();
  IoResult<core::SharedBytes> data;
  {
    // The scope ends the lock after the read, so parsing does not hold up other disk work.
    std::lock_guard lock(disk_mutex());
    out.mutex_wait_ns = since(t0);
    const std::uint64_t t1 = core::steady_ns();
    data = read_whole(path);
    out.read_ns = since(t1);
  }
  if (!data) return std::unexpected(std::move(data.error()));
  auto layout = parse_spill_file(data->span(), key);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const std::uint8_t* base = data->data();
  // The header is copied out, but `ranges` are offsets into `data` and mean nothing without it.
  out.header.assign(base + layout->header.offset, base + layout->header.offset + layout->header.len);
  out.ranges = std::move(layout->buffers);
  out.size = data->size();
  // Moved last, because `base` and the size are taken from this block.
  out.data = std::move(*data);
  return out;
}

IoResult<SpillFileValue> read_spill_file_blocking(const std::string& path, std::string_view key) {
  SpillFileValue out;
  const std::uint64_t t0 = core::steady_ns();
  auto data = read_whole(path);
  out.read_ns = since(t0);
  if (!data) return std::unexpected(std::move(data.error()));
  auto layout = parse_spill_file(data->span(), key);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const ByteView bytes = data->span();
  out.value.header.assign(bytes.begin() + layout->header.offset,
                          bytes.begin() + layout->header.offset + layout->header.len);
  out.value.buffers.reserve(layout->buffers.size());
  {
    // Taken only once the file is read and parsed, then kept for all the buffers. The clock starts
    // after it, so waiting is not counted as decompression.
    std::lock_guard lock(codec_mutex());
    const std::uint64_t t = core::steady_ns();
    for (const BufferRange& r : layout->buffers) {
      auto decoded = comm::compression::decompress(bytes.subspan(r.offset, r.len), false);
      // One buffer that does not decode fails the whole value; those already decoded are
      // discarded.
      if (!decoded) return std::unexpected(IoError{IoErrorKind::InvalidData, decoded.error().to_text(), 0});
      out.value.buffers.push_back(std::move(*decoded));
    }
    out.decompress_ns = since(t);
  }
  // The size on disk, not that of the decompressed buffers.
  out.size = data->size();
  return out;
}

runtime::Async<IoResult<SpillFileValue>> read_spill_file(std::string path, core::TaskKey key) {
  // The job owns the path and key, so the view it passes on stays valid while it runs on the pool.
  auto job = runtime::run_blocking(
      [path = std::move(path), key = std::move(key)] { return read_spill_file_blocking(path, key.view()); });
  auto done = co_await std::move(job);
  // Two results are nested: a failure of the job itself becomes an error of kind Other, while the
  // read's own success or error passes through unchanged.
  if (!done) co_return std::unexpected(IoError{IoErrorKind::Other, std::move(done.error().message), 0});
  co_return std::move(*done);
}

}  // namespace zelkor::worker::spill

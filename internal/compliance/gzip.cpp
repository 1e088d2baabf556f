// gzip files through zlib, and plain files read a chunk at a time.

#include "internal/compliance/gzip.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.h"

namespace norvale::compliance {

namespace {

constexpr size_t kChunk = 1 << 20;

// An open file for reading, closed when it goes.
class ReadFd {
 public:
  explicit ReadFd(const std::string& path) : fd_(OpenForReading(path)), errno_(errno) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }
  Error error(const std::string& path) const { return Error::Sys("open " + path, errno_); }

 private:
  int fd_;
  int errno_;
};

struct ZStream {
  z_stream z{};
  bool inflating;
  explicit ZStream(bool inflate) : inflating(inflate) {}
  ~ZStream() {
    if (inflating) {
      ::inflateEnd(&z);
    } else {
      ::deflateEnd(&z);
    }
  }
};

}  // namespace

Result<std::string> gzipFile(const std::string& path) {
  ReadFd file(path);
  if (file.get() < 0) return Fail(file.error(path));
  const int fd = file.get();
  ZStream zs(false);
  // windowBits 15 + 16: a gzip member rather than a bare zlib stream.
  if (::deflateInit2(&zs.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return Fail("compress " + path + ": zlib refused to start");
  std::string in(kChunk, '\0');
  std::string out;
  char buf[64 * 1024];
  for (bool eof = false; !eof;) {
    ssize_t got = ::read(fd, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::Sys("read " + path, errno));
    eof = got == 0;
    zs.z.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.z.avail_in = static_cast<uInt>(got);
    int rc;
    do {
      zs.z.next_out = reinterpret_cast<Bytef*>(buf);
      zs.z.avail_out = sizeof buf;
      rc = ::deflate(&zs.z, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Fail("compress " + path + ": zlib stream error");
      out.append(buf, sizeof buf - zs.z.avail_out);
    } while (zs.z.avail_out == 0);
    if (eof && rc != Z_STREAM_END) return Fail("compress " + path + ": stream not finished");
  }
  return out;
}

Status gunzipFile(const std::string& path, const ChunkSink& sink) {
  ReadFd file(path);
  if (file.get() < 0) return Fail(file.error(path));
  const int fd = file.get();
  ZStream zs(true);
  if (::inflateInit2(&zs.z, 15 + 16) != Z_OK)
    return Fail("decompress " + path + ": zlib refused to start");
  std::string in(256 * 1024, '\0');
  std::string out(kChunk, '\0');
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    ssize_t got = ::read(fd, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::Sys("read " + path, errno));
    if (got == 0) return Fail("decompress " + path + ": the file ends before its end marker");
    zs.z.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.z.avail_in = static_cast<uInt>(got);
    while (zs.z.avail_in > 0 && rc != Z_STREAM_END) {
      zs.z.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.z.avail_out = static_cast<uInt>(out.size());
      rc = ::inflate(&zs.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return Fail(fmt::format("decompress {}: {}", path, zs.z.msg ? zs.z.msg : "corrupt data"));
      size_t produced = out.size() - zs.z.avail_out;
      if (produced > 0) {
        if (auto st = sink(std::string_view(out.data(), produced)); !st) return st;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  return {};
}

Status readFileChunks(const std::string& path, const ChunkSink& sink) {
  ReadFd file(path);
  if (file.get() < 0) return Fail(file.error(path));
  const int fd = file.get();
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::Sys("read " + path, errno));
    if (got == 0) return {};
    if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(got))); !st) return st;
  }
}

}  // namespace norvale::compliance

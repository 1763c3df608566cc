#pragma once

// POSIX ACLs as the kernel stores them in their extended attributes, for
// the tests of what a new kolmu.bmp takes over. POSIX only.

#include <sys/xattr.h>

#include <array>
#include <cstdint>
#include <initializer_list>

#include "bmp_writer.h"

namespace kolmu_impl::test {

// An ACL: the version, then a tag, permission bits and id for each entry.
inline Bytes acl_bytes(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  Bytes bytes;
  put_le(bytes, 2, 4);
  for (const auto& [tag, bits, id] : entries) {
    put_le(bytes, tag, 2);
    put_le(bytes, bits, 2);
    put_le(bytes, id, 4);
  }
  return bytes;
}

inline constexpr std::uint32_t no_id = 0xffffffff;
// user::rw- user:4321:rw- group::r-- mask::rw- other::---
inline const Bytes named_user_acl =
    acl_bytes({{0x01, 6, no_id}, {0x02, 6, 4321}, {0x04, 4, no_id}, {0x10, 6, no_id}, {0x20, 0, no_id}});
inline constexpr char acl_name[] = "system.posix_acl_access";
inline constexpr char default_acl_name[] = "system.posix_acl_default";

// The access ACL of `name`, or nothing.
inline Bytes acl_of(const char* name) {
  unsigned char bytes[256];
  const ssize_t n = ::getxattr(name, acl_name, bytes, sizeof bytes);
  return n > 0 ? Bytes(bytes, bytes + n) : Bytes{};
}

}  // namespace kolmu_impl::test

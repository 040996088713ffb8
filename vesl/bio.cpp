// The layer's operations on OpenSSL memory and socket BIOs.
#include <openssl/bio.h>

#include "internal.h"
#include "vesl_objects.h"

// A null vesl_result means success throughout this layer. The method table belongs to OpenSSL and
// is not freed by the caller.
vesl_result vesl_bio_s_mem(const BIO_METHOD **out) {
  VESL_REQUIRE(out);
  *out = BIO_s_mem();
  return nullptr;
}

vesl_result vesl_bio_new(const BIO_METHOD *method, BIO **out) {
  VESL_REQUIRE(method);
  VESL_REQUIRE(out);
  BIO *bio = BIO_new(method);
  if (bio == nullptr) return vesl_openssl_error();
  *out = bio;
  return nullptr;
}

// The BIO is read-only and refers to text without copying it, so text must outlive the BIO. A
// length of -1 makes OpenSSL use strlen.
vesl_result vesl_bio_new_mem_buf(const char *text, int length, BIO **out) {
  VESL_REQUIRE(text);
  VESL_REQUIRE(out);
  BIO *bio = BIO_new_mem_buf(text, length);
  if (bio == nullptr) return vesl_openssl_error();
  *out = bio;
  return nullptr;
}

vesl_result vesl_bio_new_socket(int fd, int close_flag, BIO **out) {
  VESL_REQUIRE(out);
  BIO *bio = BIO_new_socket(fd, close_flag);
  if (bio == nullptr) return vesl_openssl_error();
  *out = bio;
  return nullptr;
}

vesl_result vesl_bio_free(BIO *bio) {
  if (bio == nullptr) return nullptr;
  if (BIO_free(bio) != 1) return vesl_openssl_error();
  return nullptr;
}

// *data points into the BIO's own buffer and must not be freed; writing to or freeing the BIO can
// invalidate it. An empty BIO gives length 0 and takes the error return.
vesl_result vesl_bio_get_mem_data(BIO *bio, char **data, long *length) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(data);
  VESL_REQUIRE(length);
  *length = BIO_ctrl(bio, BIO_CTRL_INFO, 0, data);
  if (*length <= 0) return vesl_openssl_error();
  return nullptr;
}

// *count is set on failure too. A result of 0 or less may only mean that no data is ready yet,
// which vesl_bio_should_retry tells apart.
vesl_result vesl_bio_read(BIO *bio, void *buf, int size, int *count) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(count);
  *count = BIO_read(bio, buf, size);
  if (*count <= 0) return vesl_openssl_error();
  return nullptr;
}

vesl_result vesl_bio_write(BIO *bio, const void *data, int length, int *count) {
  VESL_REQUIRE(bio);
  VESL_REQUIRE(count);
  *count = BIO_write(bio, data, length);
  if (*count <= 0) return vesl_openssl_error();
  return nullptr;
}

// Sets what reading an empty memory BIO returns: 0 reports end of file, while a nonzero value such
// as -1 also marks the read as retryable.
vesl_result vesl_bio_set_mem_eof_return(BIO *bio, int value) {
  VESL_REQUIRE(bio);
  BIO_ctrl(bio, BIO_C_SET_BUF_MEM_EOF_RETURN, value, nullptr);
  return nullptr;
}

// These return the masked flag bits, so test for nonzero, not for 1.
int vesl_bio_should_retry(BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_SHOULD_RETRY); }
int vesl_bio_should_read(BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_READ); }
int vesl_bio_should_write(BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_WRITE); }
int vesl_bio_should_io_special(BIO *bio) { return BIO_test_flags(bio, BIO_FLAGS_IO_SPECIAL); }

// Security contexts, tokens, the password-change object and the context
// checks that every request makes.
#include <stdlib.h>

#include "axcontext.h"
#include "axinternal.h"

namespace {

// Creates, copies, checks and frees security contexts: a small handle cell whose impl record holds
// the host, the credentials, the connection and the token. A new context starts with an empty
// token record, and axCheckLoggedInContext accepts it once a SAML string has been stored there.
// Creation and copying start from zeroed memory, so a half-filled context can go through the
// ordinary free path when a step fails. The logged-in check works from the outside in, handle,
// record, token, string, with a separate error code for each missing layer.
void free_context_impl(axSecContext_impl *rec) {
  if (!rec) return;
  axFreeConnection(rec->connection);
  free(rec->host);
  free(rec->cacert);
  axFreeTokenImpl(rec->token);
  free(rec->tenant);
  free(rec->domain);
  // User and password go through ax::wipe_free, as the SAML string does in axFreeTokenImpl, while
  // the fields that are not credentials use plain free.
  ax::wipe_free(rec->user);
  ax::wipe_free(rec->password);
  rec->state = AX_CTX_CLOSED;
  free(rec);
}

// Copies the fields of src into a fresh record; false when memory runs out
// (the partial copy stays in dst for the caller to free).
bool copy_context_fields(const axSecContext_impl *src, axSecContext_impl *dst) {
  // The connection is not carried over: dst comes from calloc, so its field stays zero and the
  // copy shares nothing of the source's connection.
  dst->port = src->port;
  dst->state = AX_CTX_OPEN;
  // The host is required. The optional strings below are tested in src first, so a null field
  // stays null and is not mistaken for a failed copy.
  if (!(dst->host = ax::dup(src->host))) return false;
  if (src->cacert && !(dst->cacert = ax::dup(src->cacert))) return false;
  if (src->token) {
    if (axErrInfo e = axCreateTokenImpl(&dst->token)) {
      // The bool result cannot carry an error record, so it is released here.
      axFreeErrInfo(e);
      return false;
    }
    // A token record without a SAML string is valid and gives a copy that is likewise not logged
    // in.
    if (src->token->samlToken && !(dst->token->samlToken = ax::dup(src->token->samlToken))) return false;
  }
  if (src->tenant && !(dst->tenant = ax::dup(src->tenant))) return false;
  if (src->domain && !(dst->domain = ax::dup(src->domain))) return false;
  if (src->user && !(dst->user = ax::dup(src->user))) return false;
  if (src->password && !(dst->password = ax::dup(src->password))) return false;
  return true;
}

}  // namespace

extern "C" {

// The record is zeroed, so samlToken is null and axCheckTokenImpl answers AX_ERR_INIT until a
// token is stored. The caller releases it with axFreeTokenImpl.
axErrInfo axCreateTokenImpl(token_impl **out) {
  if (!out) return axCreateErrInfo(AX_ERR_ARG, "Pointer to secToken pointer is NULL");
  *out = static_cast<token_impl *>(calloc(1, sizeof(token_impl)));
  if (!*out) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing token_impl");
  return nullptr;
}

void axFreeTokenImpl(token_impl *token) {
  if (!token) return;
  ax::wipe_free(token->samlToken);
  free(token);
}

// Host and cacert are copied, so the caller keeps its own strings; cacert may be null. Once out
// has been checked, *out is null on every failure and set only when the context is complete.
axErrInfo axCreateSecContext(const char *host, int port, const char *cacert, axSecContext *out) {
  if (!host) return axCreateErrInfo(AX_ERR_ARG, "Hostname cannot be NULL");
  if (!out) return axCreateErrInfo(AX_ERR_ARG, "Pointer to axSecContext object is NULL");
  *out = nullptr;
  if (!axHostIsValid(host)) return axCreateErrInfo(AX_ERR_ARG, AX_BAD_HOST_MESSAGE);
  auto *cell = static_cast<axSecContext>(calloc(1, sizeof(axSecContext_cell)));
  if (!cell) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory to initialize axSecContext");
  auto *rec = static_cast<axSecContext_impl *>(calloc(1, sizeof(axSecContext_impl)));
  if (!rec) {
    // axFreeSecContext acts only on a cell that has a record, so the bare cell is freed directly.
    free(cell);
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory to initialize axSecContext_impl");
  }
  cell->impl = rec;
  rec->state = AX_CTX_OPEN;
  rec->port = port;
  axErrInfo err = nullptr;
  if (!(rec->host = ax::dup(host)) || (cacert && !(rec->cacert = ax::dup(cacert))))
    err = axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory to fill axSecContext_impl");
  else
    err = axCreateTokenImpl(&rec->token);
  if (err) {
    // The record already hangs on the cell, so this one call releases both, along with whichever
    // strings were copied.
    axFreeSecContext(cell);
    return err;
  }
  *out = cell;
  return nullptr;
}

// Null means either an unusable source or too little memory. The copy is marked open whatever the
// state of the source, and is released on its own with axFreeSecContext.
axSecContext axCopySecContext(axSecContext ctx) {
  if (!ctx || !ctx->impl) return nullptr;
  auto *cell = static_cast<axSecContext>(calloc(1, sizeof(axSecContext_cell)));
  if (!cell) return nullptr;
  cell->impl = static_cast<axSecContext_impl *>(calloc(1, sizeof(axSecContext_impl)));
  if (!cell->impl) {
    free(cell);
    return nullptr;
  }
  if (!copy_context_fields(ctx->impl, cell->impl)) {
    axFreeSecContext(cell);
    return nullptr;
  }
  return cell;
}

void axFreeSecContext(axSecContext ctx) {
  if (!ctx || !ctx->impl) return;
  free_context_impl(ctx->impl);
  ctx->impl = nullptr;
  free(ctx);
}

// The caller gets its own copy of the SAML string, which outlives the context and is released with
// axFreeSecToken.
axErrInfo axGetSecToken(axSecContext ctx, axSecToken *out) {
  if (!ctx) return axCreateErrInfo(AX_ERR_ARG, "Passed Context object is NULL");
  if (!ctx->impl)
    return axCreateErrInfo(AX_ERR_NO_CONTEXT_IMPL, "Context_impl object is NULL in passed Context object");
  if (!ctx->impl->token) return axCreateErrInfo(AX_ERR_NO_TOKEN, "Token object is NULL in passed context object");
  if (!out) return axCreateErrInfo(AX_ERR_ARG, "Given pointer to axSecToken object is NULL");
  *out = nullptr;
  auto *cell = static_cast<axSecToken>(calloc(1, sizeof(axSecToken_cell)));
  if (!cell) return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory to initialize a axSecToken object");
  if (axErrInfo err = axCreateTokenImpl(&cell->impl)) {
    free(cell);
    return err;
  }
  cell->impl->samlToken = ax::dup(ctx->impl->token->samlToken);
  if (!cell->impl->samlToken) {
    axFreeSecToken(cell);
    return axCreateErrInfo(AX_ERR_COPY, "Could not copy token from the context");
  }
  *out = cell;
  return nullptr;
}

void axFreeSecToken(axSecToken token) {
  if (!token) return;
  axFreeTokenImpl(token->impl);
  free(token);
}

// The handle type is itself a pointer to a record pointer: the caller supplies the cell, and only
// the record is allocated here, with newPassword null.
axErrInfo axCreateChangeUserPassword(axChangeUserPassword cell) {
  if (!cell) return axCreateErrInfo(AX_ERR_ARG, "Pointer to axChangeUserPassword_impl pointer is NULL");
  *cell = static_cast<axChangeUserPassword_impl *>(calloc(1, sizeof(axChangeUserPassword_impl)));
  if (!*cell)
    return axCreateErrInfo(AX_ERR_NOMEM, "Found insufficient memory while initializing axChangeUserPassword_impl");
  return nullptr;
}

// Takes the record, not the cell that axCreateChangeUserPassword filled; that cell still holds the
// old address afterwards.
void axFreeChangeUserPassword(axChangeUserPassword_impl *record) {
  if (!record) return;
  ax::wipe_free(record->newPassword);
  free(record);
}

axErrInfo axCheckContext(axSecContext ctx) {
  if (!ctx) return axCreateErrInfo(AX_ERR_ARG, "Passed context object is NULL");
  if (!ctx->impl) return axCreateErrInfo(AX_ERR_NO_CONTEXT_IMPL, "Passed context_impl object is NULL");
  return nullptr;
}

axErrInfo axCheckLoggedInContext(axSecContext ctx) {
  // This check has to pass first, because the next line reads through ctx->impl.
  if (axErrInfo err = axCheckContext(ctx)) return err;
  return axCheckTokenImpl(ctx->impl->token);
}

axErrInfo axCheckTokenImpl(token_impl *token) {
  if (!token) return axCreateErrInfo(AX_ERR_NO_TOKEN_IMPL, "Token_impl in token object is NULL");
  if (!token->samlToken) return axCreateErrInfo(AX_ERR_INIT, "SAMLToken in token object is NULL");
  return nullptr;
}

axErrInfo axCheckSecToken(axSecToken token) {
  if (!token) return axCreateErrInfo(AX_ERR_NO_TOKEN, "SAML token provided is NULL");
  return axCheckTokenImpl(token->impl);
}

}  // extern "C"

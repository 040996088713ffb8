/* OIL grammar: object lists (flavour 0) and zorchat messages (flavour 1),
 * with constants, imports and inline blocks between them. A pure LALR(1)
 * parser working on its parse context; every value on the stack has exactly
 * one owner, and the destructors free what a failed parse built. */
%define api.pure full
%define api.prefix {qe_oil_yy}
%parse-param {qe_oil_ctx_t *ctx}
%lex-param {qe_oil_ctx_t *ctx}

%code requires {
#include "oil_internal.h"
}

%code {
#include <cstdlib>

#include "kbtsd.h"

#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

static int qe_oil_yylex(QE_OIL_YYSTYPE *value, qe_oil_ctx_t *ctx) { return qe_oil_scan(value, ctx); }
}

%union {
  char *text;
  int num;
  qe_obj_t *obj;
  qe_attr_t *attr;
  qe_attrlist_t *list;
  oil_attrs *attrs;
  qe_oil_token_t *tok;
  oil_values *vals;
  oil_lines *lines;
}

%token COMMA 258 SEMI 259 EQUALS 260 LBRACE 261 RBRACE 262 RPAREN 263
%token <text> INTNUM 264 FLOATNUM 265 WORD 266 QSTRING 267 BOOLEAN 268 PCTLINE 269 JI18N 270
%token INLINE 271 IMPORT 272 CONST 273 START_OBJLIST 274 START_ZORCHAT 275 META 276
%token INT 277 UINT 278 LONG 279 FLOAT 280 DOUBLE 281 STRING 282 OPAQUE 283 REF 284 LIST 285
%token TIME 286 SENDMSG 287 ASCII 288

%type <text> name opt_srcfile
%type <num> type_kw
%type <obj> object
%type <attr> attr_decl
%type <attrs> list_attrs
%type <list> list_value
%type <tok> value simple_value ji18n_value
%type <vals> value_seq
%type <lines> pct_lines

%destructor { free($$); } <text>
%destructor { qe_obj_free($$); } <obj>
%destructor { qe_attr_free($$); } <attr>
%destructor { oil_attrs_free($$); } <attrs>
%destructor { qe_attrlist_free($$); } <list>
%destructor { qe_oil_token_free($$); } <tok>
%destructor { oil_values_free($$); } <vals>
%destructor { oil_lines_free($$); } <lines>

%%

input
  : START_OBJLIST objlist_body
  | START_ZORCHAT zorchat_body
  ;

objlist_body
  : %empty
  | objlist_body inline_block
  | objlist_body directive
  | objlist_body object { if (!oil_add_object(ctx, $2)) YYABORT; }
  ;

zorchat_body
  : %empty { ctx->message_seen = 0; }
  | zorchat_body inline_block
  | zorchat_body directive
  | zorchat_body message
  ;

message
  : SENDMSG name opt_srcfile object {
      if (!oil_add_message(ctx, $2, $3, $4)) YYABORT;
      if (!ctx->all_messages) YYACCEPT;
    }
  ;

opt_srcfile
  : %empty { $$ = xstrdup(""); }
  | name { $$ = $1; }
  ;

inline_block
  : INLINE WORD LBRACE pct_lines RBRACE SEMI { if (!oil_add_inline(ctx, $2, $4)) YYABORT; }
  ;

pct_lines
  : %empty { $$ = nullptr; }
  | pct_lines PCTLINE { $$ = oil_lines_add($1, $2); }
  ;

directive
  : import_stmt
  | const_stmt
  ;

import_stmt
  : IMPORT QSTRING {
      const int ok = oil_import(ctx, $2);
      free($2);
      if (!ok) YYABORT;
    }
  ;

const_stmt
  : CONST WORD simple_value { if (!oil_define_const(ctx, $2, $3)) YYABORT; }
  | CONST WORD ji18n_value { if (!oil_define_const(ctx, $2, $3)) YYABORT; }
  | CONST WORD ASCII simple_value RPAREN { if (!oil_define_const(ctx, $2, $4)) YYABORT; }
  ;

object
  : LBRACE attr_decls RBRACE SEMI {
      $$ = oil_make_object(ctx);
      if (!$$) YYABORT;
      ctx->current = $$;
    }
  ;

attr_decls
  : %empty { oil_reset_collected(ctx); }
  | attr_decls attr_decl { if (!oil_collect_attr(ctx, 0, $2)) YYABORT; }
  | attr_decls META attr_decl { if (!oil_collect_attr(ctx, META, $3)) YYABORT; }
  ;

/* The name and the values are spelled out rather than through name and an
   optional value list: two reductions less for every attribute read. */
attr_decl
  : type_kw WORD SEMI {
      $$ = oil_build_attr(ctx, $1, $2, nullptr);
      if (!$$) YYABORT;
    }
  | type_kw QSTRING SEMI {
      $$ = oil_build_attr(ctx, $1, $2, nullptr);
      if (!$$) YYABORT;
    }
  | type_kw WORD EQUALS value_seq SEMI {
      $$ = oil_build_attr(ctx, $1, $2, $4);
      if (!$$) YYABORT;
    }
  | type_kw QSTRING EQUALS value_seq SEMI {
      $$ = oil_build_attr(ctx, $1, $2, $4);
      if (!$$) YYABORT;
    }
  ;

type_kw
  : INT { $$ = INT; }
  | UINT { $$ = UINT; }
  | LONG { $$ = LONG; }
  | FLOAT { $$ = FLOAT; }
  | DOUBLE { $$ = DOUBLE; }
  | BOOLEAN { oil_block_recycle($1); $$ = BOOLEAN; }
  | STRING { $$ = STRING; }
  | OPAQUE { $$ = OPAQUE; }
  | REF { $$ = REF; }
  | LIST { $$ = LIST; }
  | TIME { $$ = TIME; }
  ;

value_seq
  : value { $$ = oil_values_add(nullptr, $1); }
  | value_seq COMMA value { $$ = oil_values_add($1, $3); }
  ;

/* The value tokens are spelled out here rather than through simple_value:
   one reduction less for every value read. */
value
  : INTNUM { $$ = oil_token(ctx, INTNUM, $1); }
  | FLOATNUM { $$ = oil_token(ctx, FLOATNUM, $1); }
  | BOOLEAN { $$ = oil_token(ctx, BOOLEAN, $1); }
  | QSTRING { $$ = oil_token(ctx, QSTRING, $1); }
  | WORD { $$ = oil_token(ctx, WORD, $1); }
  | JI18N { $$ = oil_token(ctx, JI18N, $1); }
  | list_value { $$ = oil_list_token(ctx, $1); }
  ;

simple_value
  : INTNUM { $$ = oil_token(ctx, INTNUM, $1); }
  | FLOATNUM { $$ = oil_token(ctx, FLOATNUM, $1); }
  | BOOLEAN { $$ = oil_token(ctx, BOOLEAN, $1); }
  | QSTRING { $$ = oil_token(ctx, QSTRING, $1); }
  | WORD { $$ = oil_token(ctx, WORD, $1); }
  ;

ji18n_value
  : JI18N { $$ = oil_token(ctx, JI18N, $1); }
  ;

list_value
  : LBRACE list_attrs RBRACE { $$ = oil_attrs_take($2); }
  ;

list_attrs
  : %empty { $$ = nullptr; }
  | list_attrs attr_decl { $$ = oil_attrs_add($1, $2); }
  ;

name
  : QSTRING { $$ = $1; }
  | WORD { $$ = $1; }
  ;

%%

void qe_oil_yyerror(qe_oil_ctx_t *ctx, const char *message) {
  qe_oil_ctx_t *inner = qe_oil_ctx_current();
  qe_oil_set_error(inner ? inner : ctx, 1, 0, nullptr, message);
}

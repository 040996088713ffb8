// The product's directory layout: one accessor per directory or file path
// under the root (QDX_DIR_PATH, else /qdx), optionally shifted into an
// instance directory named by the marker file <root>/use_qdx_instance_dir,
// or under one of the agent roots for a non-zero instance kind. Each answer
// is built once and cached for the life of the process; NULL means the
// layout has no such path. The caches are filled without locks: call the
// accessors from one thread (the control daemon's main thread).
#pragma once

#include <cstddef>

// Instance kind: 0 server layout; 1, 2, 3 the agent layouts.
int qdx_instance_kind(void);
// Stores the kind; a non-zero kind also puts VESL_NOOP=1 into the
// environment.
void qdx_set_instance_kind(int kind);

const char *qdx_root_dir(void);
const char *qdx_instance_dir(void);

const char *qdx_apps_dir(void);
const char *qdx_apps_tmp_dir(void);
const char *qdx_apps_logs_dir(void);
const char *qdx_apps_res_dir(void);
const char *qdx_apps_cores_dir(void);
const char *qdx_applogs_dir(void);
const char *qdx_logs_dir(void);
const char *qdx_daemon_log_path(void);
const char *qdx_daemon_text_log_path(void);
const char *qdx_varonl_raw_path(void);
const char *qdx_rap_log_path(void);
const char *qdx_im_raw_path(void);
const char *qdx_adhoc_logs_dir(void);
const char *qdx_policy_logs_dir(void);
const char *qdx_migration_logs_dir(void);
const char *qdx_recover_logs_dir(void);
const char *qdx_client_fix_dir(void);
const char *qdx_ss_count_dir(void);
const char *qdx_clone_logs_dir(void);
const char *qdx_vantrel_logs_dir(void);
const char *qdx_clientpush_dir(void);
const char *qdx_res_dir(void);
const char *qdx_ladb_dir(void);
const char *qdx_db_dir(void);
const char *qdx_res_file(void);
const char *qdx_jb_res_file(void);
const char *qdx_la_res_file(void);
const char *qdx_keycask_dir(void);
const char *qdx_tmp_dir(void);
const char *qdx_root_tmp_dir(void);
const char *qdx_sec_tmp_dir(void);
const char *qdx_tokens_dir(void);
const char *qdx_sec_sg_dir(void);
const char *qdx_lock_dir(void);
const char *qdx_sg_dir(void);
const char *qdx_adhoc_tmp_dir(void);
const char *qdx_policy_tmp_dir(void);
const char *qdx_debug_dir(void);
const char *qdx_cores_dir(void);
const char *qdx_cls_dir(void);
const char *qdx_rap_dir(void);
const char *qdx_mm_dir(void);
const char *qdx_im_prv_path(void);
const char *qdx_mmvolume6_path(void);
const char *qdx_mmvolrel_path(void);
const char *qdx_mmvol_template(void);
const char *qdx_sec_dir(void);
const char *qdx_kelvoerts_dir(void);
const char *qdx_index_dir(void);
const char *qdx_jbconfig_dir(void);
const char *qdx_gui_dir(void);
const char *qdx_dedup_dir(void);
const char *qdx_dedup_logs_dir(void);
const char *qdx_dedup_cache_dir(void);
const char *qdx_cache_dir(void);
const char *qdx_vantrel_cache_dir(void);
const char *qdx_run_dir(void);

// Agent layouts.
const char *qdx_agent1_root(void);
const char *qdx_agent2_root(void);
const char *qdx_agent3_root(void);
const char *qdx_agent1_config_root(void);
const char *qdx_agent1_logs_dir(void);
const char *qdx_agent2_logs_dir(void);
const char *qdx_agent3_logs_dir(void);
const char *qdx_agent1_tmp_dir(void);
const char *qdx_agent2_tmp_dir(void);
const char *qdx_agent3_tmp_dir(void);
const char *qdx_agent1_config_dir(void);
const char *qdx_agent2_config_dir(void);
const char *qdx_agent3_config_dir(void);
const char *qdx_agent1_cores_dir(void);
const char *qdx_agent2_cores_dir(void);
const char *qdx_agent3_cores_dir(void);
const char *qdx_agent1_daemon_log(void);
const char *qdx_agent2_daemon_log(void);
const char *qdx_agent3_daemon_log(void);
const char *qdx_agent1_lib_dir(void);
const char *qdx_agent2_lib_dir(void);
const char *qdx_agent_lib_dir(void);
const char *qdx_agent3_lib_dir(void);
const char *qdx_breadcrumbs_dir(void);
const char *qdx_common_keycask_dir(void);
const char *qdx_default_keycask_dir(void);
const char *qdx_tolvern_keycask_dir(void);

// A new text (caller frees): the canonical mm directory joined with name.
char *qdx_mm_path(const char *name);
// 1 when text is 8, 16 or 32 hexadecimal digits, else 0.
int qdx_is_hex_id(const char *text);
// A new 12288-byte text (caller frees): <debug>/DisableWorkflowAudit.conf.
char *qdx_workflow_audit_conf(void);
// <debug>/qdx_disaster_recovery_mode into buf (bounded by size).
void qdx_disaster_recovery_marker(char *buf, size_t size);

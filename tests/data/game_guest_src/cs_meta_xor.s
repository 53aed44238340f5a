// Like cs_meta.s, but the stored words are the thread's element index XOR-ed with the group's
// first one: a shader with a 32-bit XOR computes metadata rather than clearing it, so the host
// runs it as written.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_lshl_b32 s9, s8, 6
  v_add_i32 v5, vcc, s9, v0
  v_xor_b32 v1, s9, v5
  buffer_store_dword v1, v5, s[0:3], 0 idxen
  s_endpgm

// Vertex shader: the fetch shader's address in user data s[0:1] (the table and base vertex it
// reads follow in s[2:4]). The instance index (v3) moves each instance right by a quarter of
// the screen's half width.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_swappc_b64 s[0:1], s[0:1]
  v_cvt_f32_u32 v12, v3
  v_mac_f32 v4, 0x3e800000, v12
  v_mov_b32 v7, 1.0
  exp param0 v8, v9, v10, v11
  exp pos0 v4, v5, v6, v7 done
  s_endpgm

// Vertex shader of the scene's objects: the fetch shader's address in user data s[0:1] (the
// table and base vertex it reads follow in s[2:4]), the object's constant buffer (V#) in s[8:11].
// Floats 4-19 of the constants are the object's clip matrix, stored by columns; they are loaded
// before the fetch shader is called, since it uses s[8:15] itself.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  s_buffer_load_dwordx16 s[16:31], s[8:11], 0x4
  s_waitcnt lgkmcnt(0)
  s_swappc_b64 s[0:1], s[0:1]
  v_mul_f32 v12, s16, v4
  v_mac_f32 v12, s20, v5
  v_mac_f32 v12, s24, v6
  v_add_f32 v12, s28, v12
  v_mul_f32 v13, s17, v4
  v_mac_f32 v13, s21, v5
  v_mac_f32 v13, s25, v6
  v_add_f32 v13, s29, v13
  v_mul_f32 v14, s18, v4
  v_mac_f32 v14, s22, v5
  v_mac_f32 v14, s26, v6
  v_add_f32 v14, s30, v14
  v_mul_f32 v15, s19, v4
  v_mac_f32 v15, s23, v5
  v_mac_f32 v15, s27, v6
  v_add_f32 v15, s31, v15
  exp param0 v8, v9, v10, v11
  exp pos0 v12, v13, v14, v15 done
  s_endpgm

// Fetch shader, called by the vertex shader with s_swappc_b64 (return address in s[0:1]): the
// vertex-buffer table's address is in s[2:3] and the base vertex in s4. Position: three 32-bit
// floats through the descriptor at table dword 0 (the descriptor's own format); colour: four
// 8-bit unorm values through the descriptor at table dword 4, in the load's own format.
  s_load_dwordx4 s[8:11], s[2:3], 0x0
  s_load_dwordx4 s[12:15], s[2:3], 0x4
  v_add_i32 v0, vcc, s4, v0
  s_waitcnt lgkmcnt(0)
  buffer_load_format_xyz v[4:6], v0, s[8:11], 0 idxen
  tbuffer_load_format_xyzw v[8:11], v0, s[12:15], dfmt:10, nfmt:0, 0 idxen
  s_waitcnt vmcnt(0)
  s_setpc_b64 s[0:1]

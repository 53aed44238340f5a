// Vertex shader: the vertex buffer's V# sits in user data s[0:3]; each vertex is a position
// (x, y, z, w) followed by a colour (r, g, b, a), 32 bytes, fetched by the vertex index in v0.
  s_mov_b32 vcc_hi, 0x7fffffff  // the footer position, filled in by mkshaders.py
  buffer_load_dwordx4 v[1:4], v0, s[0:3], 0 idxen
  buffer_load_dwordx4 v[5:8], v0, s[0:3], 0 idxen offset:16
  s_waitcnt vmcnt(0)
  exp param0 v5, v6, v7, v8
  exp pos0 v1, v2, v3, v4 done
  s_endpgm

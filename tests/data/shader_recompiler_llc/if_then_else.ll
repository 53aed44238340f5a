; if (x & 1) v = x * 5 + tid; else v = (x ^ 0x55) - tid; out = v * 2 + n.
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g64 = shl i32 %group, 6
  %gid = add i32 %g64, %tid
  %off = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %odd = and i32 %x, 1
  %c = icmp ne i32 %odd, 0
  br i1 %c, label %then, label %else
then:
  %a = mul i32 %x, 5
  %a2 = add i32 %a, %tid
  br label %join
else:
  %b = xor i32 %x, 85
  %b2 = sub i32 %b, %tid
  br label %join
join:
  %v = phi i32 [ %a2, %then ], [ %b2, %else ]
  %v2 = shl i32 %v, 1
  %r = add i32 %v2, %n
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}

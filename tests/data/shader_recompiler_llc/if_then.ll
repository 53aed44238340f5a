; if (x < 1000) x = x * 3 + 1; out = x + tid. A short then-part: no skip branch.
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %out, <4 x i32> inreg %in, i32 inreg %n, i32 inreg %group, i32 %tid) {
entry:
  %g64 = shl i32 %group, 6
  %gid = add i32 %g64, %tid
  %off = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %in, i32 %off, i32 0, i32 0)
  %c = icmp ult i32 %x, %n
  br i1 %c, label %then, label %join
then:
  %y = mul i32 %x, 3
  %z = add i32 %y, 1
  br label %join
join:
  %v = phi i32 [ %x, %entry ], [ %z, %then ]
  %r = add i32 %v, %tid
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %off, i32 0, i32 0)
  ret void
}

"""A first look at vornix: wrap, chain, evaluate, read."""
import numpy as np

import vornix

print("vornix", vornix.get_version())

prices = np.array([[100.0, 101.5, 99.0], [102.0, np.nan, 98.5]])
e = vornix.PyExpr(prices, name="prices")
print("wrapped:", e.dtype, e.base_type, "shape", e.view.shape)

c = e.copy()
print("pending steps before eval:", c.step)
r = c.eval()
print("after eval:", r.dtype, "steps", c.step)
print(r.view)

ts = vornix.PyExpr(np.array(["2024-01-02T09:30", "NaT"], dtype="M8[ns]"))
print("date-times in ms:", ts.value(unit="ms"))

from os import PathLike
from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

def generate(size: int, amplitude: Union[float, str] = 10.0) -> npt.NDArray[np.float32]: ...
def write(path: Union[str, PathLike[str]], heights: npt.NDArray[np.float32]) -> None: ...

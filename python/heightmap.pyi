from os import PathLike
from typing import List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

def generate(size: int, amplitude: Union[float, str] = 10.0) -> npt.NDArray[np.float32]: ...
def write(path: Union[str, PathLike[str]], heights: npt.NDArray[np.float32]) -> None: ...

class Terrain:
    @property
    def heights(self) -> npt.NDArray[np.float32]: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def spacing(self) -> Tuple[float, float]: ...
    @property
    def crs(self) -> Optional[str]: ...
    @property
    def epsg(self) -> Optional[int]: ...
    @property
    def origin(self) -> Optional[Tuple[float, float]]: ...
    @property
    def nodata(self) -> Optional[float]: ...

def read(path: Union[str, PathLike[str]], band: Optional[int] = None, encoding: Optional[str] = None) -> Terrain: ...

class Mesh:
    @property
    def vertices(self) -> npt.NDArray[np.float32]: ...
    @property
    def triangles(self) -> npt.NDArray[np.uint32]: ...
    @property
    def normals(self) -> npt.NDArray[np.float32]: ...
    @property
    def uvs(self) -> npt.NDArray[np.float32]: ...
    @property
    def max_error(self) -> float: ...
    @property
    def rms_error(self) -> float: ...
    @property
    def left_out(self) -> int: ...
    @property
    def scale(self) -> Optional[float]: ...
    def save(self, path: Union[str, PathLike[str]]) -> None: ...

HeightsLike = Union[npt.ArrayLike, Terrain]

def mesh(
    heights: HeightsLike,
    *,
    max_error: Optional[float] = None,
    triangles: Optional[int] = None,
    z_scale: float = 1.0,
    spacing: Optional[Tuple[float, float]] = None,
    base: Optional[float] = None,
    fit: Optional[float] = None,
    nodata: Optional[float] = None,
    threads: int = 0,
) -> Mesh: ...

def save_image(
    path: Union[str, PathLike[str]],
    heights: HeightsLike,
    *,
    shade: bool = False,
    normals: Optional[str] = None,
    z_scale: float = 1.0,
    spacing: Optional[Tuple[float, float]] = None,
    nodata: Optional[float] = None,
    threads: int = 0,
) -> List[str]: ...

def tiles(
    path: Union[str, PathLike[str]],
    out_dir: Union[str, PathLike[str]],
    *,
    max_zoom: Optional[int] = None,
    tile_size: Optional[int] = 256,
    error_scale: Optional[float] = 1.0,
    finest_error_scale: Optional[float] = 0.25,
    resampling: Optional[str] = None,
    fill_height: Optional[float] = 0.0,
    shard: Optional[Tuple[int, int]] = None,
    threads: Optional[int] = 0,
    gzip: Optional[bool] = False,
    band: Optional[int] = None,
    encoding: Optional[str] = None,
    beyond_terrain: Optional[bool] = False,
    large_terrain: Optional[bool] = False,
    update: Optional[bool] = False,
    update_region: Optional[Tuple[float, float, float, float]] = None,
    water: Optional[Union[str, PathLike[str]]] = None,
    metadata_availability: Optional[int] = 10,
    parent: Optional[str] = None,
    vertical_datum: Optional[str] = None,
) -> dict: ...

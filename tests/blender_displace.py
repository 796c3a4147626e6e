"""Blender's Displace modifier on heightmap_to_image's 16-bit PNG, set up as the
README says, gives the heights back to within half a level; on a map with
holes, Blender sees them transparent and the rest at its heights.

    blender -b --factory-startup --python-exit-code 1 --python blender_displace.py -- \\
        HEIGHTMAP_TO_IMAGE GENERATE_HEIGHTMAP
"""

import array
import os
import re
import subprocess
import sys
import tempfile

import bpy


def run(*args):
    result = subprocess.run(args, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise SystemExit(f"{args[0]} failed: {result.stderr}")
    return result.stdout


def read_heights(path):
    with open(path, "rb") as file:
        n = int.from_bytes(file.read(4), "little", signed=True)
        heights = array.array("f")
        heights.frombytes(file.read())
    if sys.byteorder != "little":
        heights.byteswap()
    return n, heights


def displaced_heights(png, n, low, high, readme_settings):
    """The world heights of an n x n grid displaced by the PNG, one unit apart."""
    bpy.ops.wm.read_factory_settings(use_empty=True)
    # Blender 3.4's Grid takes subdivisions: n - 1 of them give n vertices.
    bpy.ops.mesh.primitive_grid_add(x_subdivisions=n - 1, y_subdivisions=n - 1, size=n - 1,
                                    calc_uvs=True)
    grid = bpy.context.active_object
    assert len(grid.data.vertices) == n * n
    grid.location.z = low
    image = bpy.data.images.load(png)
    texture = bpy.data.textures.new("heights", type="IMAGE")
    texture.image = image
    if readme_settings:
        image.colorspace_settings.name = "Non-Color"
        texture.use_interpolation = False
        texture.extension = "EXTEND"
    displace = grid.modifiers.new("displace", "DISPLACE")
    displace.texture = texture
    displace.texture_coords = "UV"
    displace.direction = "Z"
    displace.mid_level = 0.0
    displace.strength = high - low
    mesh = grid.evaluated_get(bpy.context.evaluated_depsgraph_get()).to_mesh()
    heights = {}
    for vertex in mesh.vertices:
        world = grid.matrix_world @ vertex.co
        # The grid is centred on the origin; sample (i, j) sits at x = j, y = n - 1 - i.
        j = round(world.x + (n - 1) / 2)
        i = round(n - 1 - (world.y + (n - 1) / 2))
        heights[i * n + j] = world.z
    return heights


def check(tool, generator, directory, n, amplitude):
    heightmap = os.path.join(directory, f"map_{n}.bin")
    png = os.path.join(directory, f"map_{n}.png")
    run(generator, str(n), heightmap, str(amplitude))
    report = run(tool, heightmap, png)
    low, high = (float(v) for v in re.search(r"Heights: (\S+) to (\S+)", report).groups())
    size, exact = read_heights(heightmap)
    assert size == n
    half_level = (high - low) / 65535 / 2
    # Blender displaces in single precision.
    rounding = 8 * 2.0**-23 * max(abs(low), abs(high))
    ours = displaced_heights(png, n, low, high, readme_settings=True)
    worst = max(abs(ours[k] - exact[k]) for k in range(n * n))
    print(f"size {n}: worst {worst:.3g}, half a level {half_level:.3g}")
    if worst > half_level + rounding:
        raise SystemExit(f"size {n}: a height is {worst} off, more than half a level")
    # Blender's defaults (sRGB, interpolated) bend and blur the heights.
    defaults = displaced_heights(png, n, low, high, readme_settings=False)
    if max(abs(defaults[k] - exact[k]) for k in range(n * n)) < 100 * half_level:
        raise SystemExit(f"size {n}: the settings made no difference")


def write_heights(path, n, heights):
    data = array.array("f", heights)
    if sys.byteorder != "little":
        data.byteswap()
    with open(path, "wb") as file:
        file.write(n.to_bytes(4, "little", signed=True))
        file.write(data.tobytes())


def check_holes(tool, generator, directory, n):
    heightmap = os.path.join(directory, f"holes_{n}.bin")
    png = os.path.join(directory, f"holes_{n}.png")
    run(generator, str(n), heightmap, "20")
    _, heights = read_heights(heightmap)
    holes = {i * n + j for i in range(n) for j in range(n)
             if (i - n // 3) ** 2 + (j - n // 2) ** 2 < (n // 5) ** 2 or (i + 2 * j) % 97 == 0}
    for k in holes:
        heights[k] = float("nan")
    write_heights(heightmap, n, heights)
    report = run(tool, heightmap, png)
    low, high = (float(v) for v in re.search(r"Heights: (\S+) to (\S+)", report).groups())
    image = bpy.data.images.load(png)
    pixels = list(image.pixels)  # RGBA, from the bottom row up
    transparent = {k for k in range(n * n)
                   if pixels[4 * ((n - 1 - k // n) * n + k % n) + 3] == 0.0}
    if transparent != holes:
        raise SystemExit(f"holes {n}: Blender sees {len(transparent)} transparent pixels, "
                         f"not the {len(holes)} holes")
    half_level = (high - low) / 65535 / 2
    rounding = 8 * 2.0**-23 * max(abs(low), abs(high))
    ours = displaced_heights(png, n, low, high, readme_settings=True)
    worst = max(abs(ours[k] - heights[k]) for k in range(n * n) if k not in holes)
    print(f"holes {n}: {len(holes)} transparent, worst {worst:.3g} elsewhere")
    if worst > half_level + rounding:
        raise SystemExit(f"holes {n}: a height is {worst} off, more than half a level")


def main():
    args = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if len(args) != 2:
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as directory:
        for n, amplitude in ((65, 20), (200, -7.25)):
            check(args[0], args[1], directory, n, amplitude)
        check_holes(args[0], args[1], directory, 120)
    print("Blender's Displace gives the heights back")


main()

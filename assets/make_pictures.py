#!/usr/bin/python3
"""Draws the two pictures of the form page and writes them as JPEG files.

    picture_a.jpg  772 x 366  200,116 bytes  a sunset over the sea, a headland and a sailboat
    picture_b.jpg  780 x 364  217,201 bytes  snowy peaks over a mountain lake with pines

The page lengths depend on the exact byte counts, so each picture is encoded at the highest
quality that stays under its target and then padded with JPEG comment segments placed right
after the JFIF header. Everything is drawn from fixed seeds, so a run on the same Pillow and
NumPy versions reproduces the same files.

Run by hand when the pictures change (the build uses the committed files):
    apt-get install -y python3-pil python3-numpy
    /usr/bin/python3 assets/make_pictures.py
"""

import io
import pathlib

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

HERE = pathlib.Path(__file__).resolve().parent

COMMENT_MAX_PAYLOAD = 65533  # a segment length field counts itself (2 bytes) and tops out at 65535
PADDING_TEXT = b"kestrel_demo picture padding. "


# ---------------------------------------------------------------------------------------------
# Noise and colour helpers


def smooth_noise(h, w, cells_y, cells_x, rng):
    """A smooth random field in [0, 1]: a coarse random grid scaled up bicubically."""
    grid = rng.random((cells_y + 2, cells_x + 2)).astype(np.float32)
    field = Image.fromarray(grid, mode="F").resize((w, h), Image.BICUBIC)
    return np.clip(np.asarray(field, dtype=np.float32), 0.0, 1.0)


def fractal_noise(h, w, cells_y, cells_x, rng, octaves=5, persistence=0.5):
    """Several octaves of smooth_noise, normalised to [0, 1]."""
    total = np.zeros((h, w), np.float32)
    amplitude, weight = 1.0, 0.0
    for octave in range(octaves):
        scale = 2 ** octave
        total += amplitude * smooth_noise(h, w, cells_y * scale, cells_x * scale, rng)
        weight += amplitude
        amplitude *= persistence
    total /= weight
    low, high = total.min(), total.max()
    return (total - low) / (high - low)


def ridge_line(w, cells, rng, octaves=6, persistence=0.5):
    """A 1-D fractal profile in [0, 1], one value per column."""
    return fractal_noise(2, w, 1, cells, rng, octaves, persistence)[0]


def gradient(t, stops):
    """Colours for parameters t (any shape) from (position, (r, g, b)) stops."""
    positions = np.array([p for p, _ in stops], np.float32)
    colours = np.array([c for _, c in stops], np.float32)
    out = np.empty(np.shape(t) + (3,), np.float32)
    for channel in range(3):
        out[..., channel] = np.interp(t, positions, colours[:, channel])
    return out


def blend(base, colour, alpha):
    """base * (1 - alpha) + colour * alpha, alpha broadcast over channels."""
    alpha = np.asarray(alpha, np.float32)[..., None]
    return base * (1.0 - alpha) + np.asarray(colour, np.float32) * alpha


def smoothstep(edge0, edge1, x):
    t = np.clip((x - edge0) / (edge1 - edge0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def reflect_into_water(image, horizon, wave, shift_scale, darken, tint, tint_amount):
    """Mirrors the rows above the horizon into the rows below it, rippled by `wave`."""
    h, w, _ = image.shape
    ys = np.arange(horizon, h)
    depth = (ys - horizon) / max(1, h - horizon)
    source_y = np.clip(2 * horizon - ys - 1, 0, horizon - 1)
    xs = np.arange(w)
    shift = (wave[horizon:h] - 0.5) * shift_scale * (0.3 + depth[:, None] * 1.7)
    source_x = np.clip((xs[None, :] + shift).astype(int), 0, w - 1)
    source_row = np.clip(source_y[:, None] + (shift * 0.25).astype(int), 0, horizon - 1)
    mirrored = image[source_row, source_x]
    mirrored = mirrored * darken
    image[horizon:h] = blend(mirrored, tint, np.full(mirrored.shape[:2], tint_amount))
    return depth


# ---------------------------------------------------------------------------------------------
# Picture A: sunset over the sea


def draw_sunset(w=772, h=366, seed=7):
    rng = np.random.default_rng(seed)
    horizon = int(h * 0.62)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)

    # Sky: indigo overhead through magenta to gold at the horizon.
    t = ys / horizon
    image = gradient(t, [(0.0, (28, 22, 72)), (0.35, (86, 42, 108)), (0.62, (196, 84, 96)),
                         (0.85, (246, 142, 74)), (1.0, (255, 200, 120))])

    sun_x, sun_y, sun_r = w * 0.63, horizon - 9.0, 27.0
    distance = np.hypot(xs - sun_x, (ys - sun_y) * 1.15)
    image = blend(image, (255, 196, 110), 0.75 * np.exp(-distance / 95.0))
    image = blend(image, (255, 232, 170), 0.55 * np.exp(-distance / 32.0))
    image = blend(image, (255, 246, 214), smoothstep(sun_r + 1.5, sun_r - 1.5, distance))

    # Clouds: long streaks, lit warm from below near the sun and purple away from it.
    streaks = fractal_noise(h, w, 7, 3, rng, octaves=6, persistence=0.55)
    detail = fractal_noise(h, w, 24, 10, rng, octaves=4)
    band = smoothstep(0.05, 0.25, t) * smoothstep(0.92, 0.55, t)
    density = smoothstep(0.48, 0.78, streaks * 0.8 + detail * 0.2) * band
    warmth = np.exp(-np.abs(xs - sun_x) / 260.0) * smoothstep(0.2, 0.8, t)
    lit = gradient(warmth, [(0.0, (118, 58, 112)), (0.5, (222, 112, 118)), (1.0, (255, 176, 120))])
    underside = smoothstep(0.5, 0.9, np.roll(streaks, -3, axis=0) - streaks + 0.5)
    cloud_colour = lit * (0.82 + 0.3 * underside[..., None])
    image = blend(image, np.clip(cloud_colour, 0, 255), density * 0.9)

    # A far range of hills across the water, fading into the haze, low towards the sun.
    far = ridge_line(w, 9, rng)
    far_top = horizon - (8 + 46 * far) * (0.35 + 0.65 * smoothstep(w * 0.75, w * 0.2, xs[0]))
    far_mask = ys >= far_top[None, :]
    far_colour = blend(gradient(t, [(0.0, (120, 64, 104)), (1.0, (176, 92, 104))]),
                       (255, 170, 110), 0.25 * np.exp(-np.abs(xs - sun_x) / 200.0))
    image = np.where(far_mask[..., None], far_colour, image)

    # A dark headland on the left, with a ragged top.
    near = ridge_line(w, 14, rng, octaves=7, persistence=0.55)
    headland = smoothstep(w * 0.42, w * 0.02, xs[0])
    near_top = horizon - (10 + 100 * near) * headland + (1 - headland) * 40
    near_mask = ys >= near_top[None, :]
    rock = fractal_noise(h, w, 10, 20, rng, octaves=5)
    near_colour = gradient(rock, [(0.0, (34, 18, 40)), (1.0, (70, 36, 62))])
    rim = smoothstep(4.0, 0.0, ys - near_top[None, :]) * 0.5
    near_colour = blend(near_colour, (200, 100, 90), rim)
    image = np.where(near_mask[..., None], near_colour, image)

    # The sea mirrors everything above the horizon through the waves.
    sea_rows = h - horizon
    wave_source = fractal_noise(420, w, 120, 14, rng, octaves=4, persistence=0.6)
    depth_rows = ((np.arange(sea_rows) / sea_rows) ** 0.55 * 419).astype(int)
    wave = np.zeros((h, w), np.float32)
    wave[horizon:] = wave_source[depth_rows]
    depth = reflect_into_water(image, horizon, wave, 26.0, 0.78, (40, 30, 80), 0.18)
    depth2d = depth[:, None]

    # Wave shading, and the glitter path under the sun.
    sea = image[horizon:]
    sea *= (0.78 + 0.44 * wave[horizon:])[..., None]
    path_width = 16 + 120 * depth2d
    path = np.exp(-((xs[horizon:] - sun_x) / path_width) ** 2)
    sparkle = smoothstep(0.58, 0.8, wave[horizon:]) * path
    sea[:] = blend(sea, (255, 222, 150), np.clip(sparkle * 1.1, 0, 1))
    image[horizon:] = np.clip(sea, 0, 255)

    picture = Image.fromarray(np.clip(image, 0, 255).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(picture)

    # A sailboat on the horizon and its reflection.
    bx, by = int(w * 0.36), horizon + 3
    hull = [(bx - 18, by - 4), (bx + 20, by - 4), (bx + 14, by + 2), (bx - 13, by + 2)]
    draw.polygon(hull, fill=(30, 18, 36))
    draw.polygon([(bx - 1, by - 48), (bx - 1, by - 6), (bx - 22, by - 7)], fill=(40, 24, 46))
    draw.polygon([(bx + 2, by - 42), (bx + 2, by - 6), (bx + 16, by - 7)], fill=(48, 28, 52))
    draw.line([(bx, by - 50), (bx, by - 4)], fill=(24, 14, 28), width=2)
    for step in range(1, 12):
        y = by + 2 + step * 2
        half = 16 - step
        draw.line([(bx - half, y), (bx + half, y)], fill=(70, 40, 70))

    # Birds heading home.
    for bx2, by2, span in [(150, 80, 9), (172, 92, 7), (196, 72, 8), (214, 98, 6), (470, 60, 6)]:
        draw.line([(bx2 - span, by2 - span // 2), (bx2, by2), (bx2 + span, by2 - span // 2)],
                  fill=(38, 22, 48), width=2)

    return picture.filter(ImageFilter.SMOOTH)


# ---------------------------------------------------------------------------------------------
# Picture B: snowy peaks over a mountain lake


def draw_pine(draw, x, base, height, colour, shadow):
    """A pine tree as stacked triangles, trunk at (x, base)."""
    width = height * 0.42
    draw.rectangle([x - max(1, height // 30), base - height * 0.12, x + max(1, height // 30), base],
                   fill=(52, 36, 28))
    tiers = 5
    for tier in range(tiers):
        top = base - height + tier * height * 0.16
        bottom = top + height * 0.34
        half = width * (0.25 + 0.75 * (tier + 1) / tiers) / 2
        draw.polygon([(x, top), (x - half, bottom), (x + half, bottom)], fill=colour)
        draw.polygon([(x, top), (x + half, bottom), (x + half * 0.25, bottom)], fill=shadow)


def draw_lake(w=780, h=364, seed=23):
    rng = np.random.default_rng(seed)
    shoreline = int(h * 0.64)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    t = ys / shoreline

    # Sky: deep blue overhead, pale near the peaks, with soft white clouds.
    image = gradient(t, [(0.0, (34, 92, 176)), (0.5, (92, 150, 214)), (1.0, (188, 218, 240))])
    puffs = fractal_noise(h, w, 4, 6, rng, octaves=6, persistence=0.55)
    cloud = smoothstep(0.5, 0.75, puffs) * smoothstep(0.75, 0.15, t)
    shade = np.clip((np.roll(puffs, -6, axis=0) - puffs) * 6 + 0.5, 0, 1)
    cloud_colour = gradient(shade, [(0.0, (255, 255, 255)), (1.0, (176, 190, 212))])
    image = blend(image, cloud_colour, cloud * 0.95)

    # Peaks: a rocky ridge with snow on the upper slopes, lit from the left.
    peaks = ridge_line(w, 6, rng, octaves=7, persistence=0.52)
    peaks = peaks ** 1.4
    peak_top = shoreline - 40 - 170 * peaks
    rock = fractal_noise(h, w, 9, 20, rng, octaves=5, persistence=0.5)
    light = np.clip((rock - np.roll(rock, 3, axis=1)) * 9 + 0.5, 0, 1)
    rock_colour = gradient(light, [(0.0, (70, 78, 102)), (0.5, (118, 126, 150)), (1.0, (170, 176, 196))])
    haze = smoothstep(peak_top[None, :], shoreline, ys)
    snow_line = shoreline - 115 + 45 * fractal_noise(h, w, 6, 26, rng, octaves=5)
    snow = smoothstep(snow_line + 8, snow_line - 8, ys) * smoothstep(0.2, 0.45, rock * 0.5 + 0.5 * light)
    snow_colour = gradient(light, [(0.0, (170, 186, 214)), (1.0, (250, 252, 255))])
    mountain = blend(rock_colour, snow_colour, snow)
    mountain = blend(mountain, (150, 176, 210), haze * 0.55)
    image = np.where((ys >= peak_top[None, :])[..., None], mountain, image)

    # Forested hills in front of the peaks, down to the water.
    hills = ridge_line(w, 8, rng, octaves=6)
    hill_top = shoreline - 14 - 50 * hills
    forest = fractal_noise(h, w, 40, 90, rng, octaves=4, persistence=0.6)
    forest_colour = gradient(forest, [(0.0, (18, 46, 30)), (0.6, (36, 82, 44)), (1.0, (72, 118, 58))])
    forest_colour = blend(forest_colour, (120, 150, 170), 0.25 * smoothstep(shoreline, hill_top[None, :], ys))
    image = np.where((ys >= hill_top[None, :])[..., None], forest_colour, image)

    picture = Image.fromarray(np.clip(image, 0, 255).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(picture)
    # Distant pines along the hill crest.
    for x in range(2, w, 7):
        column = int(x)
        height = int(10 + 9 * rng.random())
        base = int(hill_top[column] + 6 + 4 * rng.random())
        draw_pine(draw, x + int(rng.integers(-2, 3)), base, height, (22, 54, 32), (14, 38, 24))
    image = np.asarray(picture, np.float32).copy()

    # The lake mirrors the scene, darker and greener, with fine ripples.
    lake_rows = h - shoreline
    ripple_source = fractal_noise(300, w, 110, 18, rng, octaves=4, persistence=0.6)
    depth_rows = ((np.arange(lake_rows) / lake_rows) ** 0.6 * 299).astype(int)
    wave = np.zeros((h, w), np.float32)
    wave[shoreline:] = ripple_source[depth_rows]
    reflect_into_water(image, shoreline, wave, 10.0, 0.82, (30, 70, 90), 0.22)
    lake = image[shoreline:]
    lake *= (0.9 + 0.2 * wave[shoreline:])[..., None]
    glint = smoothstep(0.7, 0.9, wave[shoreline:])
    lake[:] = blend(lake, (214, 230, 244), glint * 0.5)
    image[shoreline:] = np.clip(lake, 0, 255)

    # A grassy bank across the bottom.
    bank = ridge_line(w, 5, rng, octaves=5)
    bank_top = h - 8 - 26 * bank * smoothstep(w * 0.5, w * 0.0, xs[0]) - 30 * smoothstep(w * 0.7, w, xs[0])
    grass = fractal_noise(h, w, 30, 160, rng, octaves=4, persistence=0.65)
    grass_colour = gradient(grass, [(0.0, (34, 60, 22)), (0.5, (70, 110, 38)), (1.0, (128, 160, 64))])
    image = np.where((ys >= bank_top[None, :])[..., None], grass_colour, image)

    picture = Image.fromarray(np.clip(image, 0, 255).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(picture)
    # Tall pines at both edges of the foreground.
    for x, height in [(22, 210), (58, 160), (90, 118), (700, 150), (735, 200), (766, 240)]:
        base = int(bank_top[min(x, w - 1)] + 10)
        draw_pine(draw, x, base, height, (16, 48, 28), (10, 32, 20))
    return picture.filter(ImageFilter.SMOOTH)


# ---------------------------------------------------------------------------------------------
# Encoding to an exact length


def encode_under(picture, limit):
    """The highest-quality JPEG encoding of `picture` that is at most `limit` bytes."""
    best = None
    for quality in range(60, 97):
        buffer = io.BytesIO()
        picture.save(buffer, "JPEG", quality=quality, subsampling=0, optimize=True)
        data = buffer.getvalue()
        if len(data) <= limit:
            best = data
    if best is None:
        raise SystemExit("picture does not fit in %d bytes even at quality 60" % limit)
    return best


def comment_segments(total):
    """Comment segments (FF FE, length, payload) that together take exactly `total` bytes."""
    segments = []
    while total > 0:
        if total < 4:
            raise SystemExit("cannot pad by %d bytes: a comment segment takes at least 4" % total)
        size = min(total, COMMENT_MAX_PAYLOAD + 4)
        if 0 < total - size < 4:  # leave enough for one more whole segment
            size -= 4
        payload = (PADDING_TEXT * (size // len(PADDING_TEXT) + 1))[: size - 4]
        segments.append(b"\xff\xfe" + (size - 2).to_bytes(2, "big") + payload)
        total -= size
    return b"".join(segments)


def pad_to(jpeg, length):
    """Inserts comment segments after SOI and the JFIF header so the file is `length` bytes."""
    if jpeg[:4] != b"\xff\xd8\xff\xe0":
        raise SystemExit("expected a JFIF file")
    app0_end = 4 + int.from_bytes(jpeg[4:6], "big")
    padded = jpeg[:app0_end] + comment_segments(length - len(jpeg)) + jpeg[app0_end:]
    assert len(padded) == length
    return padded


def write_picture(picture, path, size, length):
    if picture.size != size:
        raise SystemExit("%s: drawn at %s, expected %s" % (path.name, picture.size, size))
    jpeg = pad_to(encode_under(picture, length - 4), length)
    path.write_bytes(jpeg)
    print("%s: %d x %d, %d bytes" % (path.name, size[0], size[1], len(jpeg)))


def main():
    write_picture(draw_sunset(), HERE / "picture_a.jpg", (772, 366), 200_116)
    write_picture(draw_lake(), HERE / "picture_b.jpg", (780, 364), 217_201)


if __name__ == "__main__":
    main()

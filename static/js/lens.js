// The lens texts of the develop view: how a recipe's lens (the "lens"
// record: maker, model, focal, aperture, zoom, focalNote, distModel, tca,
// vig, calCrop, frameMM, manual amounts) and a database lens (GET
// /api/lenses: id, maker, model, mounts, cropFactor, focalMin, focalMax,
// hasDistortion, hasTCA, hasVignetting) are named and explained.
//
// Names and mounts come from downloaded files: callers put these strings
// into the page as text only (h() children or attribute values), never as
// markup.

const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// A number with two decimals, trailing zeros and a trailing point removed:
// 1.5, 50, 0.05.
export function fmtNum(v) {
  const s = n(v).toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  return s === '-0' ? '0' : s;
}

// The model when it begins with the maker's name (any case), else
// "<maker> <model>".
export function fullName(maker, model) {
  const mk = String(maker || '').trim();
  const md = String(model || '').trim();
  if (!mk) return md;
  if (!md) return mk;
  return md.toLowerCase().startsWith(mk.toLowerCase()) ? md : `${mk} ${md}`;
}

const hasProfile = (lens) => n(lens && lens.calCrop) > 0;
const isZoom = (lens) => Array.isArray(lens.zoom) && n(lens.zoom[1]) > n(lens.zoom[0]);

// "None", the full name or "Manual correction", then " (<focal> mm,
// f/<aperture>)" with whichever of the two is known.
export function lensName(lens) {
  if (!lens) return 'None';
  const name = fullName(lens.maker, lens.model) || 'Manual correction';
  const parts = [];
  if (n(lens.focal) > 0) parts.push(`${fmtNum(lens.focal)} mm`);
  if (n(lens.aperture) > 0) parts.push(`f/${fmtNum(lens.aperture)}`);
  return parts.length ? `${name} (${parts.join(', ')})` : name;
}

// The full-frame diagonal in mm; a profile measured on crop c covers a
// diagonal of this / c.
const FULL_FRAME_DIAGONAL = 43.27;

// The explanation line under the lens name.
export function lensInfo(lens) {
  if (!lens) return 'Know the lens this was shot with? Choose it to correct its distortion, colour fringes and vignetting.';
  let s = '';
  const profile = hasProfile(lens);
  if (profile) {
    const kinds = [];
    if (lens.distModel) kinds.push('distortion');
    if (Array.isArray(lens.tca)) kinds.push('colour fringes');
    if (Array.isArray(lens.vig)) {
      kinds.push(n(lens.aperture) > 0 ? 'vignetting' : 'vignetting (at f/8: set the aperture you used for a closer match)');
    }
    s = kinds.length ? `Profile: ${kinds.join(', ')}.` : 'The profile has no corrections at this focal length.';
  } else {
    s = 'No profile: name recorded, correct by hand below.';
  }
  if (lens.focalNote) {
    s += ` Focal length ${lens.focalNote}.`;
  } else if (isZoom(lens) && !(n(lens.focal) > 0)) {
    s += ' Focal length unknown: corrected as at the setting where this zoom distorts least; Estimate finds it from the frame.';
  }
  const fm = Array.isArray(lens.frameMM) ? lens.frameMM : [];
  const w = n(fm[0]);
  const hgt = n(fm[1]);
  if (w > 0 && hgt > 0) {
    s += ` Frame ${fmtNum(w)}×${fmtNum(hgt)} mm (the roll's format).`;
  } else if (profile) {
    s += " Frame size: the format the profile was measured on (set the roll's format for film of another size).";
  }
  if (profile && w > 0 && hgt > 0 && Math.hypot(w, hgt) > (FULL_FRAME_DIAGONAL / n(lens.calCrop)) * 1.05) {
    s += ' The profile was measured on a smaller format than this frame: towards the corners it is extrapolated.';
  }
  s += " Centred on the film frame as found when the frame was analysed (Auto): cropping and straightening afterwards don't move it.";
  return s;
}

// ---- database lenses in the picker ----

// "measured on medium format", "... on a <crop>× crop sensor" or "... on
// full frame".
export function measuredOn(crop) {
  const c = n(crop);
  if (c < 0.8) return 'measured on medium format';
  if (c > 1.2) return `measured on a ${fmtNum(c)}× crop sensor`;
  return 'measured on full frame';
}

// A lens list entry's text: the full name, with " (<crop>× crop)" above
// 1.2.
export function entryLabel(l) {
  const name = fullName(l.maker, l.model);
  return n(l.cropFactor) > 1.2 ? `${name} (${fmtNum(l.cropFactor)}× crop)` : name;
}

// "<mounts> · <measured> · corrects <kinds>".
export function entryDetails(l) {
  const kinds = [];
  if (l.hasDistortion) kinds.push('distortion');
  if (l.hasTCA) kinds.push('fringes');
  if (l.hasVignetting) kinds.push('vignetting');
  const mounts = Array.isArray(l.mounts) ? l.mounts.join(', ') : '';
  return `${mounts} · ${measuredOn(l.cropFactor)} · corrects ${kinds.join(', ')}`;
}

const entryZoom = (l) => n(l.focalMax) > n(l.focalMin);

// The focal field's placeholder: "<focal> mm" or "<min>–<max> mm".
export function focalPlaceholder(l) {
  return entryZoom(l) ? `${fmtNum(l.focalMin)}–${fmtNum(l.focalMax)} mm` : `${fmtNum(l.focalMin)} mm`;
}

// The focal field after choosing l: kept when within the lens's range,
// else the prime's focal length, or empty for a zoom.
export function focalFor(l, text) {
  const v = parseFloat(String(text || '').trim());
  if (Number.isFinite(v) && v >= n(l.focalMin) && v <= Math.max(n(l.focalMin), n(l.focalMax))) return String(text).trim();
  return entryZoom(l) ? '' : fmtNum(l.focalMin);
}

// Whether a focal estimate can run for l: a zoom with a distortion profile.
export const canEstimate = (l) => entryZoom(l) && !!l.hasDistortion;

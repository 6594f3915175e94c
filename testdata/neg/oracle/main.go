// A reference for the JSON form of the recipe records, written with Go's
// encoding/json and the records' tags.
//
//	go run . echo      reads lines "<type>\t<json>", decodes each into the
//	                   named record and writes its json.Marshal text, one
//	                   line each ("error: ..." when decoding fails)
//	go run . defaults  writes "<key>\t<indented JSON of the stock's default
//	                   recipe>" for each of the 26 stocks, the JSON on one
//	                   line with "\n" escaped as "\\n"
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"
)

type Rect struct {
	X, Y, W, H float64
}

type Spot struct {
	X float64 `json:"x"`
	Y float64 `json:"y"`
	R float64 `json:"r"`
}

type DustOptions struct {
	Auto        bool    `json:"auto"`
	Sensitivity float64 `json:"sensitivity"`
	MaxSize     float64 `json:"maxSize"`
	Spots       []Spot  `json:"spots"`
	Engine      string  `json:"engine,omitempty"`
	Hair        string  `json:"hair,omitempty"`
}

type Lens struct {
	Maker      string      `json:"maker,omitempty"`
	Model      string      `json:"model,omitempty"`
	Focal      float64     `json:"focal,omitempty"`
	Aperture   float64     `json:"aperture,omitempty"`
	Zoom       [2]float64  `json:"zoom,omitempty"`
	FocalNote  string      `json:"focalNote,omitempty"`
	DistModel  string      `json:"distModel,omitempty"`
	Dist       [3]float64  `json:"dist,omitempty"`
	TCA        *[6]float64 `json:"tca,omitempty"`
	Vig        *[3]float64 `json:"vig,omitempty"`
	CalCrop    float64     `json:"calCrop,omitempty"`
	CalAspect  float64     `json:"calAspect,omitempty"`
	FrameMM    [2]float64  `json:"frameMM,omitempty"`
	Off        bool        `json:"off,omitempty"`
	NoDist     bool        `json:"noDist,omitempty"`
	NoTCA      bool        `json:"noTCA,omitempty"`
	NoVig      bool        `json:"noVig,omitempty"`
	VigAmount  *float64    `json:"vigAmount,omitempty"`
	ManualDist float64     `json:"manualDist,omitempty"`
	ManualVig  float64     `json:"manualVig,omitempty"`
}

type Calibration struct {
	Stock     string        `json:"stock"`
	K         [3]float64    `json:"k"`
	O         [3]float64    `json:"o"`
	Gamma     float64       `json:"gamma"`
	C         [3][3]float64 `json:"c"`
	B         [3]float64    `json:"b"`
	N         [3][3]float64 `json:"n"`
	Space     string        `json:"space"`
	DELOO     float64       `json:"deLOO"`
	DELOOMax  float64       `json:"deLOOMax"`
	DEBefore  float64       `json:"deBefore"`
	DEAfter   float64       `json:"deAfter"`
	DEMax     float64       `json:"deMax"`
	PatchDE   [24]float64   `json:"patchDE"`
	Created   time.Time     `json:"created"`
	FromFrame string        `json:"fromFrame"`
	Neutral   bool          `json:"neutral,omitempty"`
}

type PatchDE struct {
	ID string  `json:"id"`
	DE float64 `json:"de"`
}

type ScanProfile struct {
	Model     string     `json:"model"`
	Target    string     `json:"target"`
	M         [9]float32 `json:"m"`
	Black     [3]float32 `json:"black"`
	Gamma     [3]float32 `json:"gamma"`
	Patches   int        `json:"patches"`
	DEBefore  float64    `json:"deBefore"`
	DEAfter   float64    `json:"deAfter"`
	DEMax     float64    `json:"deMax"`
	DELOO     float64    `json:"deLOO"`
	Worst     []PatchDE  `json:"worst"`
	Created   time.Time  `json:"created"`
	FromFrame string     `json:"fromFrame"`
}

type StyleFit struct {
	Before  float64 `json:"before"`
	After   float64 `json:"after"`
	HeldOut float64 `json:"heldOut"`
	Flipped bool    `json:"flipped"`
	Cover   float64 `json:"cover"`
	Match   float64 `json:"match"`
}

type Style struct {
	ID       string         `json:"id,omitempty"`
	Name     string         `json:"name"`
	Curves   [3][33]float32 `json:"curves"`
	Strength float64        `json:"strength"`
	Fit      *StyleFit      `json:"fit,omitempty"`
}

type Params struct {
	Mode         string          `json:"mode"`
	Stock        string          `json:"stock"`
	Base         [3]float32      `json:"base"`
	DLo          [3]float32      `json:"dlo"`
	DHi          [3]float32      `json:"dhi"`
	LevelsLocked bool            `json:"levelsLocked"`
	LightRef     [3]float32      `json:"-"`
	Camera       string          `json:"-"`
	SlideAuto    bool            `json:"slideAuto"`
	Restore      bool            `json:"restore,omitempty"`
	Flare        [3]float32      `json:"flare"`
	Rotate90     int             `json:"rotate90"`
	FlipH        bool            `json:"flipH"`
	Angle        float64         `json:"angle"`
	Crop         Rect            `json:"crop"`
	Gate         Rect            `json:"gate"`
	Quad         *[4][2]float64  `json:"quad,omitempty"`
	Border       string          `json:"border,omitempty"`
	FilmArea     Rect            `json:"filmArea"`
	Lens         *Lens           `json:"lens,omitempty"`
	FilmGamma    float64         `json:"filmGamma"`
	Exposure     float64         `json:"exposure"`
	AutoEV       float64         `json:"autoEv"`
	Calib        *Calibration    `json:"calib,omitempty"`
	ScanProfile  *ScanProfile    `json:"scanProfile,omitempty"`
	Contrast     float64         `json:"contrast"`
	WhitePoint   float64         `json:"whitePoint"`
	Black        float64         `json:"black"`
	AutoBlack    float64         `json:"autoBlack"`
	Look         *[18]float32    `json:"look,omitempty"`
	Style        *Style          `json:"style,omitempty"`
	Balance      string          `json:"balance"`
	Temp         float64         `json:"temp"`
	Tint         float64         `json:"tint"`
	WB           [3]float32      `json:"wb"`
	Saturation   float64         `json:"saturation"`
	Colorimetric bool            `json:"colorimetric"`
	Sharpen      float64         `json:"sharpen"`
	Dust         DustOptions     `json:"dust"`
	Grain        float64         `json:"grain,omitempty"`
}

type Stock struct {
	Key, Name, Mode                          string
	Gamma, Saturation, Contrast, Temp, Tint float64
}

var stocks = []Stock{
	{"c41", "Generic colour negative", "c41", 0.6, 1.1, 1.15, 0, 0},
	{"portra160", "Kodak Portra 160", "c41", 0.51, 1.0, 1.05, 0.02, 0},
	{"portra400", "Kodak Portra 400", "c41", 0.57, 1.02, 1.08, 0.03, 0},
	{"portra800", "Kodak Portra 800", "c41", 0.52, 1.05, 1.1, 0.03, 0},
	{"ektar100", "Kodak Ektar 100", "c41", 0.55, 1.25, 1.18, 0, 0},
	{"gold200", "Kodak Gold 200", "c41", 0.6, 1.15, 1.15, 0.08, 0},
	{"ultramax400", "Kodak UltraMax 400", "c41", 0.55, 1.18, 1.15, 0.05, 0},
	{"pro400h", "Fujifilm Pro 400H", "c41", 0.56, 1.05, 1.08, -0.03, -0.04},
	{"c200", "Fujicolor C200", "c41", 0.66, 1.12, 1.12, -0.02, -0.02},
	{"superia400", "Fujifilm Superia X-TRA 400", "c41", 0.68, 1.15, 1.15, -0.02, -0.03},
	{"cinestill800t", "CineStill 800T (tungsten)", "c41", 0.62, 1.08, 1.1, -0.25, 0.02},
	{"cinestill50d", "CineStill 50D", "c41", 0.6, 1.08, 1.1, 0, 0},
	{"lomo800", "Lomography 800", "c41", 0.64, 1.25, 1.18, 0.04, 0},
	{"bw", "Generic black & white", "bw", 0.65, 0, 1.15, 0, 0},
	{"hp5", "Ilford HP5 Plus", "bw", 0.62, 0, 1.12, 0, 0},
	{"fp4", "Ilford FP4 Plus", "bw", 0.66, 0, 1.15, 0, 0},
	{"delta100", "Ilford Delta 100", "bw", 0.68, 0, 1.18, 0, 0},
	{"trix", "Kodak Tri-X 400", "bw", 0.65, 0, 1.18, 0, 0},
	{"tmax", "Kodak T-Max 100/400", "bw", 0.68, 0, 1.15, 0, 0},
	{"acros", "Fujifilm Acros II", "bw", 0.66, 0, 1.15, 0, 0},
	{"e6", "Slide (E-6) generic", "e6", 1.0, 1.0, 1.0, 0, 0},
	{"positive", "Positive scan (already inverted)", "pos", 1.0, 1.0, 1.0, 0, 0},
	{"provia", "Fujifilm Provia 100F", "e6", 1.0, 1.0, 1.0, 0, 0},
	{"velvia", "Fujifilm Velvia 50", "e6", 1.0, 1.0, 1.0, 0, 0},
	{"velvia100", "Fujifilm Velvia 100", "e6", 1.0, 1.0, 1.0, 0, 0},
	{"ektachrome", "Kodak Ektachrome E100", "e6", 1.0, 1.0, 1.0, -0.02, 0},
}

func defaults(s Stock) Params {
	var p Params
	p.Dust.Sensitivity = 0.5
	p.Mode, p.Stock = s.Mode, s.Key
	p.FilmGamma, p.Contrast, p.Saturation = s.Gamma, s.Contrast, s.Saturation
	p.Temp, p.Tint = s.Temp, s.Tint
	p.Colorimetric = s.Mode == "e6"
	return p
}

func newRecord(kind string) interface{} {
	switch kind {
	case "Params":
		return new(Params)
	case "Lens":
		return new(Lens)
	case "DustOptions":
		return new(DustOptions)
	case "Calibration":
		return new(Calibration)
	case "ScanProfile":
		return new(ScanProfile)
	case "Style":
		return new(Style)
	case "Stock":
		return new(Stock)
	}
	return nil
}

func main() {
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	switch os.Args[1] {
	case "defaults":
		for _, s := range stocks {
			b, err := json.MarshalIndent(defaults(s), "", "  ")
			if err != nil {
				panic(err)
			}
			fmt.Fprintf(out, "%s\t%s\n", s.Key, strings.ReplaceAll(string(b), "\n", "\\n"))
		}
	case "echo":
		in := bufio.NewScanner(os.Stdin)
		in.Buffer(make([]byte, 1<<20), 1<<26)
		for in.Scan() {
			kind, text, _ := strings.Cut(in.Text(), "\t")
			v := newRecord(kind)
			if v == nil {
				fmt.Fprintf(out, "error: unknown record %q\n", kind)
				continue
			}
			if err := json.Unmarshal([]byte(text), v); err != nil {
				fmt.Fprintf(out, "error: %v\n", err)
				continue
			}
			b, err := json.Marshal(v)
			if err != nil {
				fmt.Fprintf(out, "error: %v\n", err)
				continue
			}
			out.Write(b)
			out.WriteByte('\n')
		}
	}
}

import QtQuick
import Veltrio
import Veltrio.Core

// The sidebar's line icons, drawn so they need no image files: home, skills, tasks, messages,
// guide, folder, settings, compose, archive, sidebar, back, forward.
Canvas {
    id: icon
    property string name
    property color color: Theme.secondaryText
    implicitWidth: 16
    implicitHeight: 16
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        c.reset()
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = 1.5
        c.lineCap = "round"
        c.lineJoin = "round"
        const w = width, h = height
        c.beginPath()
        switch (icon.name) {
        case "home":
            c.moveTo(w * 0.15, h * 0.5); c.lineTo(w * 0.5, h * 0.15); c.lineTo(w * 0.85, h * 0.5)
            c.moveTo(w * 0.25, h * 0.42); c.lineTo(w * 0.25, h * 0.85); c.lineTo(w * 0.75, h * 0.85); c.lineTo(w * 0.75, h * 0.42)
            break
        case "skills":
            c.moveTo(w * 0.5, h * 0.1); c.lineTo(w * 0.62, h * 0.38); c.lineTo(w * 0.9, h * 0.5); c.lineTo(w * 0.62, h * 0.62)
            c.lineTo(w * 0.5, h * 0.9); c.lineTo(w * 0.38, h * 0.62); c.lineTo(w * 0.1, h * 0.5); c.lineTo(w * 0.38, h * 0.38); c.closePath()
            break
        case "tasks":
            c.arc(w * 0.5, h * 0.5, w * 0.38, 0, Math.PI * 2)
            c.moveTo(w * 0.5, h * 0.28); c.lineTo(w * 0.5, h * 0.5); c.lineTo(w * 0.66, h * 0.62)
            break
        case "messages":
            c.moveTo(w * 0.15, h * 0.2); c.lineTo(w * 0.85, h * 0.2); c.lineTo(w * 0.85, h * 0.7); c.lineTo(w * 0.45, h * 0.7)
            c.lineTo(w * 0.25, h * 0.88); c.lineTo(w * 0.25, h * 0.7); c.lineTo(w * 0.15, h * 0.7); c.closePath()
            break
        case "guide":
            c.moveTo(w * 0.5, h * 0.25); c.lineTo(w * 0.5, h * 0.85)
            c.moveTo(w * 0.5, h * 0.25); c.quadraticCurveTo(w * 0.3, h * 0.12, w * 0.1, h * 0.2); c.lineTo(w * 0.1, h * 0.78)
            c.quadraticCurveTo(w * 0.3, h * 0.72, w * 0.5, h * 0.85); c.quadraticCurveTo(w * 0.7, h * 0.72, w * 0.9, h * 0.78)
            c.lineTo(w * 0.9, h * 0.2); c.quadraticCurveTo(w * 0.7, h * 0.12, w * 0.5, h * 0.25)
            break
        case "folder":
            c.moveTo(w * 0.1, h * 0.25); c.lineTo(w * 0.4, h * 0.25); c.lineTo(w * 0.5, h * 0.35); c.lineTo(w * 0.9, h * 0.35)
            c.lineTo(w * 0.9, h * 0.82); c.lineTo(w * 0.1, h * 0.82); c.closePath()
            break
        case "settings":
            c.arc(w * 0.5, h * 0.5, w * 0.16, 0, Math.PI * 2)
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                c.moveTo(w * 0.5 + Math.cos(a) * w * 0.28, h * 0.5 + Math.sin(a) * h * 0.28)
                c.lineTo(w * 0.5 + Math.cos(a) * w * 0.42, h * 0.5 + Math.sin(a) * h * 0.42)
            }
            break
        case "compose":
            c.moveTo(w * 0.55, h * 0.15); c.lineTo(w * 0.15, h * 0.15); c.lineTo(w * 0.15, h * 0.85); c.lineTo(w * 0.85, h * 0.85); c.lineTo(w * 0.85, h * 0.45)
            c.moveTo(w * 0.45, h * 0.55); c.lineTo(w * 0.88, h * 0.12)
            break
        case "archive":
            c.moveTo(w * 0.1, h * 0.2); c.lineTo(w * 0.9, h * 0.2); c.lineTo(w * 0.9, h * 0.38); c.lineTo(w * 0.1, h * 0.38); c.closePath()
            c.moveTo(w * 0.18, h * 0.38); c.lineTo(w * 0.18, h * 0.85); c.lineTo(w * 0.82, h * 0.85); c.lineTo(w * 0.82, h * 0.38)
            c.moveTo(w * 0.4, h * 0.55); c.lineTo(w * 0.6, h * 0.55)
            break
        case "sidebar":
            c.rect(w * 0.1, h * 0.18, w * 0.8, h * 0.64)
            c.moveTo(w * 0.38, h * 0.18); c.lineTo(w * 0.38, h * 0.82)
            break
        case "back":
            c.moveTo(w * 0.62, h * 0.2); c.lineTo(w * 0.35, h * 0.5); c.lineTo(w * 0.62, h * 0.8)
            break
        case "forward":
            c.moveTo(w * 0.38, h * 0.2); c.lineTo(w * 0.65, h * 0.5); c.lineTo(w * 0.38, h * 0.8)
            break
        }
        c.stroke()
    }
}

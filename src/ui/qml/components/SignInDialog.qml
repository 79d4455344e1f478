import QtQuick
import QtQuick.Controls
import Veltrio
import Veltrio.Core

// The sign-in dialog: e-mail and password (signing in or creating the account) or Google in the
// browser. Call open(createAccount) to show it; it closes itself when its view model closes (after
// a success, on Cancel, or when dismissed by clicking outside while no command runs). The popup is
// built the first time it opens: most starts of the app never show it.
Item {
    id: root
    objectName: "signInDialog"
    readonly property var vm: Screens.signIn
    readonly property var popup: popupLoader.item

    // A small text button of the server line.
    component ServerButton: AbstractButton {
        id: serverButton
        implicitHeight: 28
        implicitWidth: serverLabel.implicitWidth + leftPadding + rightPadding
        leftPadding: 8
        rightPadding: 8
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        opacity: enabled ? 1 : 0.45
        Accessible.role: Accessible.Button
        Accessible.name: text
        background: Rectangle {
            radius: 8
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b,
                           serverButton.pressed ? 0.16 : serverButton.hovered && serverButton.enabled ? 0.08 : 0)
            border.width: serverButton.visualFocus ? 1 : 0
            border.color: Theme.primary
        }
        contentItem: Text {
            id: serverLabel
            text: serverButton.text
            color: Theme.primary
            font.pixelSize: Theme.smallSize + 1
            font.weight: Font.Medium
            verticalAlignment: Text.AlignVCenter
            horizontalAlignment: Text.AlignHCenter
        }
    }

    function open(createAccount) {
        if (!vm)
            return
        vm.open(createAccount === true)
        popupLoader.active = true
        popupLoader.item.open()
    }

    Connections {
        target: root.vm
        function onClosed() { if (popupLoader.item) popupLoader.item.close() }
    }

    Loader {
        id: popupLoader
        active: false
        sourceComponent: Component {
            Popup {
                id: popup
                objectName: "signInPopup"
                parent: Overlay.overlay
                anchors.centerIn: parent
                modal: true
                Overlay.modal: Rectangle { color: Theme.scrim }
                focus: true
                width: Math.min(460 + 2 * padding, (parent ? parent.width : 520) - 32)
                height: Math.min(implicitHeight, (parent ? parent.height : 700) - 32)
                padding: 24
                closePolicy: root.vm && root.vm.dismissible ? Popup.CloseOnPressOutside | Popup.CloseOnEscape : Popup.NoAutoClose
                // Closed by a click outside or Escape: the view model hears it (a sign-in still running
                // finishes in the background).
                onClosed: if (root.vm && root.vm.shown) root.vm.dismiss()
                onOpened: emailField.forceActiveFocus()

                background: Rectangle {
                    color: Theme.card
                    radius: 16
                    border.width: 1
                    border.color: Theme.hairline
                }

                contentItem: Flickable {
                    implicitHeight: form.implicitHeight
                    contentHeight: form.implicitHeight
                    contentWidth: width
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    Column {
                        id: form
                        width: parent.width
                        spacing: 14
                        readonly property bool busy: root.vm !== null && root.vm.busy

                        Text {
                            objectName: "signInTitle"
                            width: parent.width
                            text: root.vm ? root.vm.title : ""
                            wrapMode: Text.WordWrap
                            color: Theme.text
                            font.pixelSize: Theme.titleSize
                            font.weight: Font.DemiBold
                        }
                        Text {
                            objectName: "signInIntro"
                            width: parent.width
                            text: root.vm ? root.vm.intro : ""
                            wrapMode: Text.WordWrap
                            color: Theme.secondaryText
                            font.pixelSize: Theme.smallSize + 1
                        }
                        // The relay server the dialog signs in at, and the way to change it.
                        Item {
                            objectName: "relayServerLine"
                            width: parent.width
                            height: 28
                            visible: root.vm !== null && !root.vm.editingServer
                            Text {
                                objectName: "relayServerText"
                                anchors.left: parent.left
                                anchors.right: changeServer.left
                                anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: root.vm ? Strings.relayServer + ": " + root.vm.relayServer : ""
                                elide: Text.ElideMiddle
                                color: Theme.secondaryText
                                font.pixelSize: Theme.smallSize + 1
                            }
                            ServerButton {
                                id: changeServer
                                objectName: "relayServerChange"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: Strings.relayServerChange
                                Accessible.name: Strings.relayServerChangeName
                                enabled: !form.busy
                                onClicked: {
                                    root.vm.beginServerChange()
                                    serverField.forceActiveFocus()
                                }
                            }
                        }
                        Column {
                            objectName: "relayServerEditor"
                            width: parent.width
                            spacing: 6
                            visible: root.vm !== null && root.vm.editingServer
                            Text {
                                text: Strings.relayServer
                                color: Theme.secondaryText
                                font.pixelSize: Theme.smallSize
                                font.weight: Font.Medium
                            }
                            FormTextField {
                                id: serverField
                                objectName: "relayServerField"
                                width: parent.width
                                enabled: !form.busy
                                text: root.vm ? root.vm.serverDraft : ""
                                placeholderText: "https://relay.example.com"
                                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                                font.pixelSize: Theme.bodySize + 1
                                Accessible.name: Strings.relayServer
                                onTextEdited: root.vm.serverDraft = text
                                onAccepted: root.vm.applyServerChange()
                            }
                            Text {
                                objectName: "relayServerError"
                                width: parent.width
                                visible: root.vm !== null && root.vm.serverError !== ""
                                text: root.vm ? root.vm.serverError : ""
                                wrapMode: Text.WordWrap
                                color: Theme.error
                                font.pixelSize: Theme.smallSize
                            }
                            Row {
                                anchors.right: parent.right
                                spacing: 6
                                ServerButton {
                                    objectName: "relayServerCancel"
                                    text: Strings.cancel
                                    enabled: !form.busy
                                    onClicked: root.vm.cancelServerChange()
                                }
                                ServerButton {
                                    objectName: "relayServerUse"
                                    text: Strings.relayServerUse
                                    enabled: !form.busy
                                    onClicked: root.vm.applyServerChange()
                                }
                            }
                        }
                        HomeButton {
                            objectName: "googleButton"
                            width: parent.width
                            style: "outlined"
                            icon: "google"
                            text: Strings.continueWithGoogle
                            enabled: !form.busy
                            onClicked: root.vm.submitGoogle()
                        }
                        SettingsSegmented {
                            objectName: "signInMode"
                            width: parent.width
                            enabled: !form.busy
                            current: root.vm && root.vm.createAccount ? "create" : "signIn"
                            segments: [{key: "signIn", label: Strings.signIn, icon: ""},
                                       {key: "create", label: Strings.createAccount, icon: ""}]
                            onChosen: key => root.vm.setCreateAccount(key === "create")
                        }

                        Column {
                            width: parent.width
                            spacing: 6
                            Text {
                                text: Strings.username
                                color: Theme.secondaryText
                                font.pixelSize: Theme.smallSize
                                font.weight: Font.Medium
                            }
                            FormTextField {
                                id: emailField
                                objectName: "emailField"
                                width: parent.width
                                enabled: !form.busy
                                text: root.vm ? root.vm.email : ""
                                placeholderText: Strings.usernameHint
                                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                                font.pixelSize: Theme.bodySize + 1
                                onTextEdited: root.vm.email = text
                                onAccepted: passwordField.forceActiveFocus()
                            }
                        }
                        Column {
                            width: parent.width
                            spacing: 6
                            Text {
                                text: Strings.password
                                color: Theme.secondaryText
                                font.pixelSize: Theme.smallSize
                                font.weight: Font.Medium
                            }
                            FormTextField {
                                id: passwordField
                                objectName: "passwordField"
                                width: parent.width
                                enabled: !form.busy
                                text: root.vm ? root.vm.password : ""
                                echoMode: root.vm && !root.vm.obscurePassword ? TextInput.Normal : TextInput.Password
                                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                font.pixelSize: Theme.bodySize + 1
                                rightPadding: 40
                                onTextEdited: root.vm.password = text
                                onAccepted: root.vm.submit()
                                Item {
                                    objectName: "passwordEye"
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 36; height: 32
                                    Accessible.role: Accessible.Button
                                    Accessible.name: root.vm && root.vm.obscurePassword ? root.vm.texts.showPassword
                                                                                        : (root.vm ? root.vm.texts.hidePassword : "")
                                    HomeIcon {
                                        anchors.centerIn: parent
                                        name: root.vm && root.vm.obscurePassword ? "eye" : "eyeOff"
                                    }
                                    MouseArea {
                                        anchors.fill: parent
                                        enabled: !form.busy
                                        cursorShape: Qt.PointingHandCursor
                                        onClicked: root.vm.toggleObscurePassword()
                                    }
                                }
                            }
                            Text {
                                objectName: "passwordHint"
                                width: parent.width
                                visible: root.vm !== null && root.vm.passwordHintShown
                                text: Strings.passwordHint
                                wrapMode: Text.WordWrap
                                color: Theme.faintText
                                font.pixelSize: Theme.smallSize
                            }
                        }

                        Rectangle {
                            objectName: "signInError"
                            width: parent.width
                            visible: root.vm !== null && root.vm.error !== ""
                            height: visible ? errorColumn.implicitHeight + 20 : 0
                            radius: 8
                            color: Theme.errorContainer
                            Column {
                                id: errorColumn
                                x: 12; y: 10
                                width: parent.width - 24
                                spacing: 4
                                Text {
                                    id: errorText
                                    objectName: "signInErrorText"
                                    width: parent.width
                                    text: root.vm ? root.vm.error : ""
                                    wrapMode: Text.WordWrap
                                    color: Theme.error
                                    font.pixelSize: Theme.smallSize + 1
                                }
                                ErrorDetails {
                                    objectName: "signInErrorDetails"
                                    width: parent.width
                                    detail: root.vm ? root.vm.errorDetail : ""
                                    label: root.vm ? root.vm.texts.errorDetails : ""
                                    hideLabel: root.vm ? root.vm.texts.errorHideDetails : ""
                                }
                            }
                        }
                        Row {
                            objectName: "googleWaiting"
                            width: parent.width
                            spacing: 8
                            visible: root.vm !== null && root.vm.googleWaiting
                            Spinner { anchors.verticalCenter: parent.verticalCenter; width: 14; height: 14 }
                            Text {
                                width: parent.width - 22
                                text: root.vm ? root.vm.texts.googleWaiting : ""
                                wrapMode: Text.WordWrap
                                color: Theme.secondaryText
                                font.pixelSize: Theme.smallSize
                            }
                        }

                        Item {
                            width: parent.width
                            height: 36
                            Row {
                                anchors.right: parent.right
                                spacing: 10
                                HomeButton {
                                    objectName: "signInCancel"
                                    style: "text"
                                    tint: Theme.secondaryText
                                    text: Strings.cancel
                                    enabled: !form.busy
                                    onClicked: root.vm.cancel()
                                }
                                HomeButton {
                                    objectName: "signInSubmit"
                                    style: "filled"
                                    maximumWidth: form.width - 100
                                    text: root.vm ? root.vm.mainButtonLabel : ""
                                    busy: form.busy
                                    busyHidesText: true
                                    enabled: !form.busy
                                    onClicked: root.vm.submit()
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
